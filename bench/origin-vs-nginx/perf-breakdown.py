#!/usr/bin/env python3
"""Where vestrel-origin's CPU goes per forwarded request, from `perf script` output of a
profile recorded with call graphs (perf record --call-graph dwarf -p PID).

Each sample is charged to the innermost stage of the request that its stack passes
through, so time in the kernel or libc lands with the stage that made the call (a send
to the client under a libcurl callback counts as the write to the client, not as
libcurl). Prints one markdown table: share of samples, and of those the kernel's part.

    perf script -F comm,tid,ip,sym,dso -i perf.data | perf-breakdown.py
"""

import collections
import sys

# Innermost match wins; the order only breaks ties within one frame. Shared helpers (the
# header map, allocation) have no stage of their own: they count for their caller.
STAGES = [
    ("diagnostic log line", ("DiagnosticLog", "debugLog", "formatClockMillis")),
    ("answer to the client (writer, injection recorder)",
     ("ConnWriter::", "ProxySink::OnBody", "injectRecorder", "ProxySink::OnHead")),
    ("request hook (rewrite, jar For, Cookie)",
     ("rewriteUpstreamRequest", "SessionJar", "WriteCookieHeader", "RewriteToTarget", "rebase")),
    ("response hook", ("rewriteUpstreamResponse",)),
    ("transport set-up (header lines, URL, pool)",
     ("headerLines", "destinationOf", "configure", "Transport::Impl", "RequestURI")),
    ("libcurl exchange (send, wait, receive, parse)", ("libcurl",)),
    ("response head parsing", ("ResponseHeadParser", "onHeaderLine")),
    ("request read and parse (server)",
     ("Conn::fill", "recvSome", "basic_parser", "RequestParser", "ParseRequestURI", "readBody")),
    ("proxy: request copy, hop-by-hop, headers",
     ("ReverseProxy::ServeHTTP", "removeHopByHop", "addForwardedFor", "listContains")),
    ("router and middleware", ("NewBackendProxyHandler", "RuntimeInjectMiddleware", "fileExistsInEmbed")),
    ("connection thread (accept, thread start/exit)", ("acceptLoop", "runConn", "start_thread", "clone")),
]


def stage_of(frames):
    for sym, dso in frames:  # innermost first
        for name, pats in STAGES:
            for p in pats:
                if p == "libcurl":
                    if "libcurl" in dso:
                        return name
                elif p in sym:
                    return name
    return "other"


def main():
    counts = collections.Counter()
    kernel = collections.Counter()
    frames, total = [], 0

    def flush():
        nonlocal frames, total
        if frames:
            st = stage_of(frames)
            counts[st] += 1
            if "kernel" in frames[0][1]:
                kernel[st] += 1
            total += 1
        frames = []

    for line in sys.stdin:
        if not line.strip():
            flush()
            continue
        if not line.startswith(("\t", " ")):
            flush()
            continue
        parts = line.strip().split(" ", 1)
        if len(parts) < 2:
            continue
        rest = parts[1]
        dso = rest[rest.rfind("(") + 1:-1] if rest.endswith(")") else ""
        sym = rest[: rest.rfind("(")].strip() if dso else rest
        frames.append((sym, dso))
    flush()

    print(f"| stage | share of CPU | of which kernel |")
    print("|---|---:|---:|")
    for st, n in counts.most_common():
        print(f"| {st} | {100 * n / total:.1f}% | {100 * kernel[st] / total:.1f}% |")
    print(f"\n{total} samples")


if __name__ == "__main__":
    main()
