#!/usr/bin/env python3
"""One launch of one target: start the program, wait for the page's reports in nginx's
access log, read the CPU its whole process tree has used at each report, stop the tree,
and print one JSON line with the timings and what reached the service.

    launch.py --log ACCESS_LOG --plan PLAN_FILE --reports N [--timeout S] [--settle S]
              [--pss-after S] [--pss-every S] [--requests] --label TEXT -- program args...

With --reports 2 the plan tells the page to reload once after the first report (the
fresh-profile launch: first load, then reload); with 1 the page stays. With --pss-after the
tree's memory (PSS of each process) is read that many seconds after the last report. With
--pss-every it is read that often until the last report, and the highest whole-tree PSS is
kept ("memory_peak"). --requests adds every request nginx logged for the launch.
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import time
from urllib.parse import parse_qs, urlsplit

CLK_TCK = os.sysconf("SC_CLK_TCK")


def session_pids(sid, live_only=False):
    """Every process in the program's session: WebKit's web and network processes are
    started by the program and stay in it even if their parent is gone. Zombies are gone
    for stopping's sake but may still hold times nobody has reaped."""
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        # fields[0] is the state; the session id is field 6 of stat.
        if int(fields[3]) == sid and not (live_only and fields[0] in "ZX"):
            out.append((int(name), fields))
    return out


def started_ms(sid):
    """When each program of the tree started, in ms after the launched program (the
    kernel counts in clock ticks, so 10 ms steps): the first of each name."""
    starts = {}
    for pid, f in session_pids(sid):
        try:
            with open(f"/proc/{pid}/comm") as c:
                name = c.read().strip()
        except OSError:
            continue
        tick = int(f[19])  # field 22 of stat: start time since boot
        starts[name] = min(starts.get(name, tick), tick)
    first = starts.get(min(starts, key=starts.get)) if starts else 0
    return {k: (v - first) * 1000 / CLK_TCK for k, v in starts.items()}


def tree_cpu_ms(sid):
    """Total CPU of the tree, and the share of each program in it."""
    total = 0
    by_program = {}
    for pid, f in session_pids(sid):
        # utime, stime and the times of children already reaped (cutime, cstime).
        ticks = int(f[11]) + int(f[12]) + int(f[13]) + int(f[14])
        total += ticks
        try:
            with open(f"/proc/{pid}/comm") as c:
                name = c.read().strip()
        except OSError:
            name = "?"
        by_program[name] = by_program.get(name, 0) + ticks * 1000 / CLK_TCK
    return total * 1000 / CLK_TCK, by_program


def tree_memory_kb(sid):
    """Memory of each process of the tree in kB, from smaps_rollup (the kernel's sum of the
    process's mappings): {pid: (name, {"pss": ..., "pss_anon": ..., "pss_file": ..., "uss":
    ...})}. PSS splits each shared page among the processes mapping it, so a tree's figures
    add up, but its file part (the libraries' code) shrinks when other programs on the
    machine map the same libraries; the anonymous part and USS (pages of this process only)
    do not depend on what else runs."""
    out = {}
    for pid, _ in session_pids(sid, live_only=True):
        try:
            with open(f"/proc/{pid}/comm") as c:
                name = c.read().strip()
            fields = {}
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    parts = line.split()
                    if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
                        fields[parts[0][:-1]] = int(parts[1])
        except OSError:
            continue
        if "Pss" not in fields:
            continue
        out[pid] = (name, {"pss": fields["Pss"], "pss_anon": fields.get("Pss_Anon", 0),
                           "pss_file": fields.get("Pss_File", 0),
                           "uss": fields.get("Private_Clean", 0) + fields.get("Private_Dirty", 0)})
    return out


def parse_line(line):
    # log_format bench: msec request_time connection connection_requests protocol
    #                   ssl_reused status bytes_sent request_length "method uri proto"
    try:
        head, req = line.rstrip("\n").split(' "', 1)
        msec, rtime, conn, conn_req, proto, reused, status, sent, rlen = head.split()
        method, uri = req.rstrip('"').split(" ")[:2]
    except ValueError:
        return None
    return {"end": float(msec), "start": float(msec) - float(rtime), "conn": conn,
            "conn_req": int(conn_req), "proto": proto, "reused": reused, "status": int(status),
            "sent": int(sent), "received": int(rlen), "method": method, "uri": uri}


def page_phases(q, t0):
    """The page's own milestones, in ms from process start: its navigation began, its HTML
    was in, parsed, and its deferred scripts had run."""
    origin = int(q["origin"]) - t0 * 1000
    nav = [int(x) for x in q.get("nav", "").split(",") if x.isdigit()]
    phases = {"navigation_ms": origin}
    if len(nav) == 3:
        phases.update(html_in_ms=origin + nav[0], parsed_ms=origin + nav[1],
                      dom_content_loaded_ms=origin + nav[2])
    return phases


def summarise(lines, t0):
    reqs = [r for r in lines if not r["uri"].startswith("/__bench/")]
    if not reqs:
        return {"requests": 0, "bytes": 0}
    starts = sorted(r["start"] for r in reqs)
    html = [r["start"] for r in reqs if r["uri"] in ("/", "/index.html")]
    health = [r["start"] for r in reqs if r["uri"].startswith("/health")]
    return {
        "requests": len(reqs),
        "bytes": sum(r["sent"] for r in reqs),
        "status_200": sum(r["status"] == 200 for r in reqs),
        "status_304": sum(r["status"] == 304 for r in reqs),
        "status_other": sum(r["status"] not in (200, 304) for r in reqs),
        "connections": len({r["conn"] for r in reqs}),
        "tls_resumed": len({r["conn"] for r in reqs if r["reused"] == "r"}),
        "protocols": sorted({r["proto"] for r in reqs}),
        "first_request_ms": (starts[0] - t0) * 1000 if t0 else None,
        "html_request_ms": (min(html) - t0) * 1000 if html and t0 else None,
        "health_request_ms": (min(health) - t0) * 1000 if health and t0 else None,
        "last_request_ms": (starts[-1] - t0) * 1000 if t0 else None,
    }


def stop_tree(sid, grace):
    for sig, wait in ((signal.SIGTERM, grace), (signal.SIGKILL, 5)):
        pids = [p for p, _ in session_pids(sid, live_only=True)]
        if not pids:
            return
        for p in pids:
            try:
                os.kill(p, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline and session_pids(sid, live_only=True):
            time.sleep(0.05)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--log", required=True)
    ap.add_argument("--plan", required=True)
    ap.add_argument("--reports", type=int, choices=(1, 2), required=True)
    ap.add_argument("--timeout", type=float, default=90)
    ap.add_argument("--settle", type=float, default=1.0)
    ap.add_argument("--pss-after", type=float, default=None)
    ap.add_argument("--pss-every", type=float, default=None)
    ap.add_argument("--requests", action="store_true")
    ap.add_argument("--label", required=True)
    ap.add_argument("--output", default=os.devnull, help="where the program's own output goes")
    ap.add_argument("cmd", nargs="+")
    a = ap.parse_args()

    with open(a.plan, "w") as f:
        f.write("reload\n" if a.reports == 2 else "stay\n")
    log = open(a.log)
    log.seek(0, os.SEEK_END)

    lines, reports, buf = [], [], ""
    out = open(a.output, "ab")
    t0 = time.time()
    child = subprocess.Popen(a.cmd, start_new_session=True, stdin=subprocess.DEVNULL,
                             stdout=out, stderr=subprocess.STDOUT)
    sid = child.pid
    deadline = time.monotonic() + a.timeout
    status = "ok"
    peak, samples, next_sample = None, 0, time.monotonic()
    while len(reports) < a.reports:
        if a.pss_every and time.monotonic() >= next_sample:
            next_sample = time.monotonic() + a.pss_every
            tree = tree_memory_kb(sid)
            samples += 1
            total = sum(kb["pss"] for _, kb in tree.values())
            if tree and (peak is None or total > peak["pss_kb"]):
                peak = {"pss_kb": total, "at_ms": (time.time() - t0) * 1000,
                        "processes": [{"pid": pid, "program": name,
                                       **{k + "_kb": v for k, v in kb.items()}}
                                      for pid, (name, kb) in sorted(tree.items())]}
        chunk = log.read()
        if chunk:
            buf += chunk
            *complete, buf = buf.split("\n")
            for raw in complete:
                rec = parse_line(raw)
                if not rec:
                    continue
                if rec["uri"].startswith("/__bench/done"):
                    cpu, procs = tree_cpu_ms(sid)
                    q = {k: v[0] for k, v in parse_qs(urlsplit(rec["uri"]).query).items()}
                    reports.append({"query": q, "cpu_ms": cpu, "processes": procs,
                                    "started": started_ms(sid),
                                    "seen_at": time.time(), "index": len(lines)})
                lines.append(rec)
            continue
        if child.poll() is not None:
            status = f"exited with {child.returncode}"
            break
        if time.monotonic() > deadline:
            status = "timeout"
            break
        time.sleep(0.005)

    # Late requests (a favicon, a straggling image) still count for the phase they
    # belong to, so wait a little before stopping the tree.
    memory = None
    if status == "ok":
        time.sleep(a.settle)
        if a.pss_after is not None:
            time.sleep(max(0.0, a.pss_after - a.settle))
            memory = [{"pid": pid, "program": name, **{k + "_kb": v for k, v in kb.items()}}
                      for pid, (name, kb) in sorted(tree_memory_kb(sid).items())]
    stop_tree(sid, 5)
    child.wait()
    for raw in (buf + log.read()).split("\n"):
        rec = parse_line(raw)
        if rec:
            lines.append(rec)

    result = {"label": a.label, "status": status, "t0": t0}
    if memory is not None:
        result["memory"] = memory
    if a.pss_every:
        result["memory_peak"] = peak
        result["memory_samples"] = samples
    if a.requests:
        result["requests"] = [{"method": r["method"], "uri": r["uri"], "status": r["status"],
                               "sent": r["sent"], "received": r["received"],
                               "start_ms": (r["start"] - t0) * 1000, "end_ms": (r["end"] - t0) * 1000}
                              for r in lines]
    if reports:
        first = reports[0]
        q = first["query"]
        result["load"] = {
            "done_ms": int(q["done"]) - t0 * 1000,
            "load_event_ms": int(q["load"]) - t0 * 1000,
            "beacon_seen_ms": (first["seen_at"] - t0) * 1000,
            "cpu_ms": first["cpu_ms"],
            "cpu_by_program": first["processes"],
            "items": int(q.get("items", 0)),
            "viewport": q.get("view", ""),
            "started_ms": first["started"],
            "query": q,
            **page_phases(q, t0),
            **summarise(lines[:first["index"]], t0),
        }
    if len(reports) == 2:
        second = reports[1]
        q = second["query"]
        start = int(q["reloadAt"]) if q.get("reloadAt") else int(q["origin"])
        result["reload"] = {
            "done_ms": int(q["done"]) - start,
            "load_event_ms": int(q["load"]) - start,
            "cpu_ms": second["cpu_ms"] - first["cpu_ms"],
            "cpu_by_program": {k: v - first["processes"].get(k, 0) for k, v in second["processes"].items()},
            "items": int(q.get("items", 0)),
            "viewport": q.get("view", ""),
            **summarise(lines[first["index"] + 1:], 0),
        }
    elif reports and a.reports == 1:
        # Everything up to the stop belongs to the launch.
        result["load"].update(summarise(lines[:first["index"]] + lines[first["index"] + 1:], t0))
    print(json.dumps(result), flush=True)
    return 0 if status == "ok" else 1


if __name__ == "__main__":
    sys.exit(main())
