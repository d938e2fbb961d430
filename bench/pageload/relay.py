#!/usr/bin/env python3
"""A TCP relay that behaves like a slower network path: every byte is held for a fixed
one-way delay in each direction, and optionally squeezed through a bottleneck of a given
rate shared by all connections (one FIFO per direction, like a home link).

    relay.py --listen 127.0.0.1:443 --to 127.0.0.1:8443 [--delay-ms 15] [--rate 20mbit]

Each direction of each connection has its own timeline, so connections never wait for
one another except at the shared bottleneck. The kernel completes the client's TCP
handshake at once, so the relay charges it instead: a connection's first bytes reach the
server no earlier than one and a half round trips after it was accepted, as on a real path
(SYN, SYN-ACK, then the first data). Prints "relay ready" once it accepts.
"""

import argparse
import asyncio
import re
import socket
import sys

# Reads are smaller under a rate cap, so a chunk holds the link for a few ms at most.
CHUNK = 65536
CHUNK_CAPPED = 16384
# Bytes a connection may have in flight inside the relay per direction before it stops
# reading; keeps memory bounded and lets TCP's own flow control push back.
QUEUE_LIMIT = 256 * 1024


def parse_rate(text):
    if not text:
        return None
    m = re.fullmatch(r"(\d+(?:\.\d+)?)\s*([kmg]?)(bit|bps|b)?", text.strip().lower())
    if not m:
        raise argparse.ArgumentTypeError(f"bad rate {text!r} (e.g. 20mbit)")
    unit = {"": 1, "k": 1e3, "m": 1e6, "g": 1e9}[m.group(2)]
    return float(m.group(1)) * unit  # bits per second


class Bottleneck:
    """One direction of the shared link: when a chunk has been fully sent through it."""

    def __init__(self, rate_bps):
        self.rate = rate_bps
        self.free_at = 0.0

    def departs(self, now, nbytes):
        if not self.rate:
            return now
        start = max(now, self.free_at)
        self.free_at = start + nbytes * 8 / self.rate
        return self.free_at


async def pump(reader, writer, delay, link, not_before=0.0):
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()
    queued = 0
    room = asyncio.Event()
    room.set()

    async def deliver():
        nonlocal queued
        while True:
            due, data = await queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if data is None:
                break
            writer.write(data)
            queued -= len(data)
            if queued < QUEUE_LIMIT:
                room.set()
            await writer.drain()
        if writer.can_write_eof():
            writer.write_eof()

    sender = asyncio.create_task(deliver())
    last_due = not_before
    try:
        while True:
            await room.wait()
            try:
                data = await reader.read(CHUNK_CAPPED if link.rate else CHUNK)
            except ConnectionError:
                data = b""
            now = loop.time()
            # Arrival order is kept: a later chunk is never due before an earlier one.
            due = max(link.departs(now, len(data)) + delay, last_due)
            last_due = due
            queue.put_nowait((due, data or None))
            if not data:
                break
            queued += len(data)
            if queued >= QUEUE_LIMIT:
                room.clear()
        await sender
    except (ConnectionError, asyncio.CancelledError):
        sender.cancel()


async def handle(client_r, client_w, args, up_link, down_link):
    accepted_at = asyncio.get_running_loop().time()
    try:
        server_r, server_w = await asyncio.open_connection(args.to_host, args.to_port)
    except OSError:
        client_w.close()
        return
    for w in (client_w, server_w):
        sock = w.get_extra_info("socket")
        if sock is not None:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    delay = args.delay_ms / 1000
    handshake_done = accepted_at + 3 * delay
    await asyncio.gather(pump(client_r, server_w, delay, up_link, handshake_done),
                         pump(server_r, client_w, delay, down_link),
                         return_exceptions=True)
    for w in (client_w, server_w):
        w.close()


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--listen", default="127.0.0.1:443")
    p.add_argument("--to", required=True)
    p.add_argument("--delay-ms", type=float, default=15.0)
    p.add_argument("--rate", type=parse_rate, default=None)
    args = p.parse_args()
    lhost, lport = args.listen.rsplit(":", 1)
    args.to_host, to_port = args.to.rsplit(":", 1)
    args.to_port = int(to_port)
    up, down = Bottleneck(args.rate), Bottleneck(args.rate)
    server = await asyncio.start_server(lambda r, w: handle(r, w, args, up, down),
                                        lhost, int(lport), reuse_address=True, backlog=256)
    print("relay ready", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
