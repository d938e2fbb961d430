#!/usr/bin/env python3
"""The soak benchmark's loopback service: the page a pupil keeps open (bench/soak/page.js
drives it), its API, an event stream that the service drops every few events, an upload
and a download, and assets with the caching rules of a real single-page service (hashed
names immutable, a new "release" of assets now and then so the app's cache on disk sees
new answers all day).

    service.py --listen 127.0.0.1:PORT [--dwell-ms MS]

Commands on stdin, one a line: "offline" closes the listening socket and every open
connection (connections are refused until "online"), "online" listens again, "stats" prints
one JSON line of the counts so far on stdout. Listens on loopback only.
"""

import argparse
import hashlib
import json
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = __file__.rsplit("/", 1)[0]
COUNTS = {"pages": 0, "api": 0, "event_streams": 0, "events": 0, "uploads": 0,
          "upload_bytes": 0, "downloads": 0, "download_bytes": 0, "assets": 0, "other": 0}
LOCK = threading.Lock()
OFFLINE = threading.Event()
ARGS = None


def count(key, n=1):
    with LOCK:
        COUNTS[key] += n


def blob(name, size):
    """Fixed bytes for a name: the same answer every time it is asked for."""
    seed = hashlib.sha256(name.encode()).digest()
    return (seed * (size // len(seed) + 1))[:size]


PAGE = """<!doctype html>
<html lang="ru"><head><meta charset="utf-8"><title>Вестрел: день</title>
<link rel="stylesheet" href="/assets/app.{rel}.css">
<script src="/assets/page.js" defer></script>
<script src="/assets/vendor.{rel}.js" defer></script>
</head><body data-dwell="{dwell}" data-release="{rel}">
<h1>Домашние задания</h1><p id="who"></p><ol id="log"></ol>
<img src="/media/board.png" width="64" height="64" alt="">
</body></html>
"""


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def send(self, status, body, ctype, headers=()):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def release(self):
        # A new release of the hashed assets every two minutes of the day.
        return int(time.time() // 120) % 10000

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path == "/health":
            return self.send(200, b"ok\n", "text/plain", [("Cache-Control", "no-store")])
        if path == "/" or path.startswith("/lesson/"):
            count("pages")
            body = PAGE.format(rel=self.release(), dwell=ARGS.dwell_ms).encode()
            return self.send(200, body, "text/html; charset=utf-8", [("Cache-Control", "no-cache")])
        if path == "/assets/page.js":
            count("assets")
            with open(f"{HERE}/page.js", "rb") as f:
                body = f.read()
            return self.send(200, body, "application/javascript", [("Cache-Control", "no-cache"),
                             ("ETag", '"' + hashlib.sha1(body).hexdigest()[:16] + '"')])
        if path.startswith("/assets/"):
            count("assets")
            size = 300_000 if path.endswith(".js") else 40_000
            ctype = "application/javascript" if path.endswith(".js") else "text/css"
            body = b"/*" + blob(path, size - 4).hex()[: size - 4].encode() + b"*/"
            return self.send(200, body, ctype,
                             [("Cache-Control", "public, max-age=31536000, immutable")])
        if path == "/media/board.png":
            count("assets")
            return self.send(200, blob(path, 50_000), "image/png", [("Cache-Control", "no-cache"),
                             ("ETag", '"board-1"')])
        if path.startswith("/api/v1/"):
            count("api")
            body = json.dumps({"path": path, "at": time.time(),
                               "items": [{"subject": "Алгебра", "task": "№ %d" % i} for i in range(20)]},
                              ensure_ascii=False).encode()
            return self.send(200, body, "application/json", [("Cache-Control", "private, no-cache")])
        if path == "/events":
            return self.events()
        if path == "/download":
            size = 4 * 1024 * 1024
            count("downloads")
            count("download_bytes", size)
            return self.send(200, blob("download", size), "application/octet-stream",
                             [("Content-Disposition", 'attachment; filename="homework.bin"'),
                              ("Cache-Control", "no-store")])
        count("other")
        return self.send(404, b"not here\n", "text/plain")

    def events(self):
        count("event_streams")
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-store")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        try:
            # Reconnect soon after the drop; the drop itself is this stream's end.
            self.wfile.write(b"retry: 500\n\n")
            for i in range(5):
                if OFFLINE.is_set():
                    return
                self.wfile.write(f"id: {i}\ndata: {{\"n\": {i}}}\n\n".encode())
                self.wfile.flush()
                count("events")
                time.sleep(0.3)
        except OSError:
            pass

    def do_HEAD(self):
        # The app's health probe.
        if self.path.split("?", 1)[0] == "/health":
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            return
        self.send_response(405)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_POST(self):
        path = self.path.split("?", 1)[0]
        if path != "/upload":
            count("other")
            return self.send(404, b"not here\n", "text/plain")
        n = int(self.headers.get("Content-Length", "0"))
        got = 0
        while got < n:
            chunk = self.rfile.read(min(65536, n - got))
            if not chunk:
                break
            got += len(chunk)
        count("uploads")
        count("upload_bytes", got)
        self.send(200, json.dumps({"received": got}).encode(), "application/json",
                  [("Cache-Control", "no-store")])


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr):
        super().__init__(addr, Handler)
        self.conns = set()

    def process_request(self, request, client_address):
        with LOCK:
            self.conns.add(request)
        super().process_request(request, client_address)

    def shutdown_request(self, request):
        with LOCK:
            self.conns.discard(request)
        super().shutdown_request(request)

    def drop_all(self):
        with LOCK:
            conns = list(self.conns)
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", required=True)
    ap.add_argument("--dwell-ms", type=int, default=2500)
    ARGS = ap.parse_args()
    host, port = ARGS.listen.rsplit(":", 1)
    if host not in ("127.0.0.1", "localhost"):
        sys.exit("service.py listens on loopback only")

    def start():
        s = Server((host, int(port)))
        threading.Thread(target=s.serve_forever, daemon=True).start()
        return s

    server = start()
    print("ready", flush=True)
    for line in sys.stdin:
        cmd = line.strip()
        if cmd == "offline" and server:
            OFFLINE.set()
            server.shutdown()
            server.server_close()
            server.drop_all()
            server = None
        elif cmd == "online" and not server:
            OFFLINE.clear()
            server = start()
        elif cmd == "stats":
            with LOCK:
                print(json.dumps(COUNTS), flush=True)
    if server:
        server.shutdown()


if __name__ == "__main__":
    main()
