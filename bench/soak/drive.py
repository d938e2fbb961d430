#!/usr/bin/env python3
"""The soak's day, inside X and the private namespaces: starts the service and the app,
flips the service offline and online, samples the app every interval, stops both and
prints the samples and the growth after warm-up (one JSON line per sample goes to --rows).

    drive.py --app PATH --profile DIR --port PORT --minutes M [--interval S] [--warm-up S]
             [--offline-every S] [--offline-for S] --rows FILE
"""

import argparse
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pageload"))
from launch import session_pids, stop_tree, tree_memory_kb  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def disk_kb(path):
    total = 0
    for root, _, files in os.walk(path):
        for f in files:
            try:
                total += os.lstat(os.path.join(root, f)).st_blocks * 512
            except OSError:
                pass
    return total // 1024


def file_kb(path):
    try:
        return os.path.getsize(path) // 1024
    except OSError:
        return 0


def sample(app_pid, sid, profile, t0):
    row = {"t_s": round(time.monotonic() - t0)}
    try:
        row["app_fds"] = len(os.listdir(f"/proc/{app_pid}/fd"))
        with open(f"/proc/{app_pid}/status") as f:
            row["app_threads"] = next(int(l.split()[1]) for l in f if l.startswith("Threads:"))
    except (OSError, StopIteration):
        row["app_gone"] = True
        return row
    mem = tree_memory_kb(sid)
    row["app_pss_kb"] = mem[app_pid][1]["pss"] if app_pid in mem else 0
    row["app_uss_kb"] = mem[app_pid][1]["uss"] if app_pid in mem else 0
    row["web_pss_kb"] = sum(m["pss"] for name, m in mem.values() if name.startswith("WebKitWebProc"))
    row["net_pss_kb"] = sum(m["pss"] for name, m in mem.values() if name.startswith("WebKitNetwork"))
    row["tree_pss_kb"] = sum(m["pss"] for _, m in mem.values())
    row["processes"] = len(mem)
    cache = os.path.join(profile, "cache", "ru.vestrel.Desktop")
    row["origin_cache_kb"] = disk_kb(os.path.join(cache, "origin-cache"))
    row["cache_kb"] = disk_kb(cache)
    row["data_kb"] = disk_kb(os.path.join(profile, "data", "ru.vestrel.Desktop"))
    log = os.path.join(profile, "tmp", "kelvane-desktop.log")
    row["log_kb"] = file_kb(log)
    row["log_1_kb"] = file_kb(log + ".1")
    return row


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    ap.add_argument("--profile", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--minutes", type=float, default=10)
    ap.add_argument("--interval", type=float, default=30)
    ap.add_argument("--warm-up", type=float, default=120)
    ap.add_argument("--offline-every", type=float, default=150)
    ap.add_argument("--offline-for", type=float, default=20)
    ap.add_argument("--rows", required=True)
    a = ap.parse_args()

    p = a.profile
    for d in ("home", "config", "data", "cache", "state", "tmp"):
        os.makedirs(os.path.join(p, d), exist_ok=True)
    service = subprocess.Popen(
        [sys.executable, os.path.join(HERE, "service.py"), "--listen", f"127.0.0.1:{a.port}"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    if service.stdout.readline().strip() != "ready":
        sys.exit("the soak service did not start")

    def stats():
        service.stdin.write("stats\n")
        service.stdin.flush()
        return json.loads(service.stdout.readline())

    env = dict(os.environ, HOME=f"{p}/home", XDG_CONFIG_HOME=f"{p}/config",
               XDG_DATA_HOME=f"{p}/data", XDG_CACHE_HOME=f"{p}/cache",
               XDG_STATE_HOME=f"{p}/state", TMPDIR=f"{p}/tmp")
    out = open(os.path.join(p, "output.log"), "ab")
    app = subprocess.Popen([a.app], env=env, start_new_session=True, stdin=subprocess.DEVNULL,
                           stdout=out, stderr=subprocess.STDOUT)
    sid = app.pid
    t0 = time.monotonic()
    end = t0 + a.minutes * 60
    rows = open(a.rows, "w")
    samples, flips = [], 0
    next_sample = t0 + a.interval
    next_flip = t0 + a.offline_every
    online_at = None
    stalled = 0
    last_pages = -1
    # The window needs a moment after an outage (a probe, then the page): a sample counts as
    # stalled only when the service has been up for the whole interval and that moment.
    online_since = time.monotonic()
    recovery = 30
    status = "ok"
    while time.monotonic() < end:
        now = time.monotonic()
        if app.poll() is not None:
            status = f"the app exited with {app.returncode} after {now - t0:.0f} s"
            break
        if online_at is None and now >= next_flip and now + a.offline_for < end - a.interval:
            service.stdin.write("offline\n")
            service.stdin.flush()
            online_at = now + a.offline_for
            flips += 1
        if online_at is not None and now >= online_at:
            service.stdin.write("online\n")
            service.stdin.flush()
            online_at = None
            online_since = now
            next_flip = now + a.offline_every
        if now >= next_sample:
            row = sample(app.pid, sid, p, t0)
            row.update(offline=online_at is not None, service=stats())
            # Pages that stop arriving while the service is up mean the window is stuck.
            up_long_enough = now - online_since >= a.interval + recovery
            if not row["offline"] and up_long_enough and row["service"]["pages"] == last_pages:
                stalled += 1
            last_pages = row["service"]["pages"]
            samples.append(row)
            rows.write(json.dumps(row) + "\n")
            rows.flush()
            print(f"soak: {row['t_s']:>5} s  app {row.get('app_pss_kb', 0) / 1024:6.1f} MB, "
                  f"{row.get('app_fds')} fds, {row.get('app_threads')} threads; tree "
                  f"{row.get('tree_pss_kb', 0) / 1024:6.1f} MB; pages {row['service']['pages']}"
                  f"{' (service offline)' if row['offline'] else ''}", file=sys.stderr, flush=True)
            next_sample += a.interval
        time.sleep(0.2)
    if online_at is not None:
        service.stdin.write("online\n")
        service.stdin.flush()
    final = stats()
    stop_tree(sid, 5)
    app.wait()
    service.stdin.close()
    service.wait(timeout=10)
    print(json.dumps({"status": status, "flips": flips, "stalled_samples": stalled,
                      "service": final, "samples": len(samples)}))
    return 0 if status == "ok" else 1


if __name__ == "__main__":
    sys.exit(main())
