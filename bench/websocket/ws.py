#!/usr/bin/env python3
"""WebSocket ends for bench/run-websocket.sh, frame by frame with the standard library only.

    ws.py serve --port P [--cert C --key K]     echo service; "flood N SIZE" sends N binary
                                                messages of SIZE bytes, then text "end"
    ws.py client --port P [--tls] [--host H] --rtt N --flood N --size S
                                                prints JSON: round trips (ms) and messages/s
    serve --results FILE --rtt N --flood N --size S
                                                also serves "/": a page that measures the same
                                                through its own WebSocket to its origin's /live
                                                and posts the JSON to /result, appended to FILE
"""

import argparse
import asyncio
import base64
import hashlib
import json
import os
import ssl
import statistics
import struct
import sys
import time

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def frame(opcode, payload, mask):
    head = bytes([0x80 | opcode])
    n = len(payload)
    m = 0x80 if mask else 0
    if n < 126:
        head += bytes([m | n])
    elif n < 65536:
        head += bytes([m | 126]) + struct.pack("!H", n)
    else:
        head += bytes([m | 127]) + struct.pack("!Q", n)
    if not mask:
        return head + payload
    key = os.urandom(4)
    return head + key + xor(payload, key)


def xor(payload, key):
    n = len(payload)
    k = (key * (n // 4 + 1))[:n]
    return (int.from_bytes(payload, "big") ^ int.from_bytes(k, "big")).to_bytes(n, "big")


async def read_frame(reader):
    b0, b1 = await reader.readexactly(2)
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack("!H", await reader.readexactly(2))[0]
    elif n == 127:
        n = struct.unpack("!Q", await reader.readexactly(8))[0]
    key = await reader.readexactly(4) if b1 & 0x80 else None
    payload = await reader.readexactly(n)
    if key:
        payload = xor(payload, key)
    return b0 & 0x0F, payload


PAGE = """<!doctype html><meta charset="utf-8"><title>ws bench</title><script>
const RTT = %d, FLOOD = %d, SIZE = %d;
const post = r => fetch('/result', {method: 'POST', body: JSON.stringify(r)});
(async () => {
  const ws = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/live');
  ws.binaryType = 'arraybuffer';
  await new Promise((ok, bad) => { ws.onopen = ok; ws.onerror = () => bad(new Error('no socket')); });
  let next;
  ws.onmessage = e => next(e.data);
  const recv = () => new Promise(r => next = r);
  const msg = 'r'.repeat(32), rtts = [];
  for (let i = 0; i < 5; i++) { ws.send(msg); await recv(); }
  for (let i = 0; i < RTT; i++) {
    const t0 = performance.now();
    ws.send(msg);
    await recv();
    rtts.push(performance.now() - t0);
  }
  let got = 0;
  const t0 = performance.now();
  await new Promise(done => {
    ws.onmessage = e => { if (typeof e.data === 'string' && e.data === 'end') done(); else got++; };
    ws.send('flood ' + FLOOD + ' ' + SIZE);
  });
  const rate = got / ((performance.now() - t0) / 1000);
  ws.close();
  rtts.sort((a, b) => a - b);
  await post({rtt_median_ms: rtts[rtts.length >> 1], rtt_p90_ms: rtts[Math.floor(rtts.length * 0.9)],
              rtt_mean_ms: rtts.reduce((a, b) => a + b, 0) / rtts.length, msgs_per_s: rate});
})().catch(e => post({error: String(e)}));
</script>"""


async def serve_plain(head, reader, writer):
    line = head.split(b"\r\n", 1)[0]
    if OPTS.results and line.startswith(b"POST /result "):
        length = [int(l.split(b":", 1)[1]) for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")]
        body = await reader.readexactly(length[0] if length else 0)
        with open(OPTS.results, "ab") as f:
            f.write(body.replace(b"\n", b" ") + b"\n")
        writer.write(b"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n")
    elif OPTS.results and (line.startswith(b"GET / ") or line.startswith(b"GET /? ")):
        page = (PAGE % (OPTS.rtt, OPTS.flood, OPTS.size)).encode()
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
                     b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(page) + page)
    else:
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
    await writer.drain()
    writer.close()


async def serve_conn(reader, writer):
    head = await reader.readuntil(b"\r\n\r\n")
    key = [l.split(b":", 1)[1].strip() for l in head.split(b"\r\n") if l.lower().startswith(b"sec-websocket-key:")]
    if not key:
        await serve_plain(head, reader, writer)
        return
    accept = base64.b64encode(hashlib.sha1(key[0] + GUID).digest())
    writer.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n")
    await writer.drain()
    try:
        while True:
            op, payload = await read_frame(reader)
            if op == 8:
                writer.write(frame(8, payload[:2], False))
                await writer.drain()
                break
            if op == 1 and payload.startswith(b"flood "):
                _, count, size = payload.split()
                msg = frame(2, b"x" * int(size), False)
                for _ in range(int(count)):
                    writer.write(msg)
                    await writer.drain()
                writer.write(frame(1, b"end", False))
                await writer.drain()
                continue
            writer.write(frame(op, payload, False))
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    writer.close()


OPTS = None


async def serve(args):
    global OPTS
    OPTS = args
    ctx = None
    if args.cert:
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(args.cert, args.key)
    server = await asyncio.start_server(serve_conn, "127.0.0.1", args.port, ssl=ctx)
    print("serving", flush=True)
    async with server:
        await server.serve_forever()


async def client(args):
    ctx = None
    if args.tls:
        ctx = ssl.create_default_context(cafile=args.ca)
    reader, writer = await asyncio.open_connection("127.0.0.1", args.port, ssl=ctx, server_hostname=args.host if args.tls else None)
    import socket
    writer.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    key = base64.b64encode(os.urandom(16))
    # As the window's engine asks: its page's own origin, and Fetch Metadata.
    host = ("%s:%d" % (args.host, args.port)).encode()
    writer.write(b"GET /live HTTP/1.1\r\nHost: " + host + b"\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Key: " + key + b"\r\nSec-WebSocket-Version: 13\r\nOrigin: http://" + host +
                 b"\r\nSec-Fetch-Site: same-origin\r\n\r\n")
    await writer.drain()
    head = await reader.readuntil(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 101"):
        print(json.dumps({"error": head.decode(errors="replace")}))
        return
    rtts = []
    for _ in range(args.rtt):
        t0 = time.perf_counter()
        writer.write(frame(1, b"r" * 32, True))
        await writer.drain()
        await read_frame(reader)
        rtts.append((time.perf_counter() - t0) * 1000)
    t0 = time.perf_counter()
    writer.write(frame(1, f"flood {args.flood} {args.size}".encode(), True))
    await writer.drain()
    got = 0
    while True:
        op, payload = await read_frame(reader)
        if op == 1 and payload == b"end":
            break
        got += 1
    rate = got / (time.perf_counter() - t0)
    writer.write(frame(8, b"\x03\xe8", True))
    await writer.drain()
    writer.close()
    print(json.dumps({"rtt_median_ms": statistics.median(rtts), "rtt_p90_ms": sorted(rtts)[int(len(rtts) * 0.9)], "msgs_per_s": rate}))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["serve", "client"])
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--ca")
    p.add_argument("--tls", action="store_true")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--rtt", type=int, default=50)
    p.add_argument("--flood", type=int, default=20000)
    p.add_argument("--size", type=int, default=1024)
    p.add_argument("--results")
    a = p.parse_args()
    asyncio.run(serve(a) if a.mode == "serve" else client(a))


if __name__ == "__main__":
    main()
