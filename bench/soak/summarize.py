#!/usr/bin/env python3
"""The soak's report: every sample, then each figure's growth from the first sample after
warm-up to the last, and its rate per hour.

    summarize.py ROWS.jsonl END.json WARM_UP_S
"""

import json
import sys

FIGURES = (("app_pss_kb", "app's process PSS", "MB", 1024), ("app_uss_kb", "app's process USS", "MB", 1024),
           ("app_fds", "app's descriptors", "", 1),
           ("app_threads", "app's threads", "", 1), ("web_pss_kb", "page's process PSS", "MB", 1024),
           ("net_pss_kb", "network process PSS", "MB", 1024), ("tree_pss_kb", "whole tree PSS", "MB", 1024),
           ("origin_cache_kb", "private cache on disk", "MB", 1024),
           ("cache_kb", "all caches on disk", "MB", 1024), ("data_kb", "page data on disk", "MB", 1024),
           ("log_kb", "diagnostic log", "KB", 1), ("log_1_kb", "diagnostic log .1", "KB", 1))


def slope_per_hour(rows, key):
    """Least-squares slope over the samples: one sample caught mid-collection moves it less
    than it moves last-minus-first."""
    xs = [r["t_s"] / 3600 for r in rows]
    ys = [r[key] for r in rows]
    mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
    den = sum((x - mx) ** 2 for x in xs)
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / den if den else 0.0


def main(rows_path, end_path, warm_up):
    rows = [json.loads(l) for l in open(rows_path) if l.strip()]
    end = json.load(open(end_path))
    print(f"{'t (s)':>6} {'app MB':>7} {'fds':>4} {'thr':>4} {'page MB':>8} {'net MB':>7} {'tree MB':>8}"
          f" {'cache MB':>9} {'data MB':>8} {'log KB':>7} {'log.1 KB':>9} {'pages':>6} {'api':>6}")
    for r in rows:
        if r.get("app_gone"):
            print(f"{r['t_s']:>6} the app's process is gone")
            continue
        s = r["service"]
        print(f"{r['t_s']:>6} {r['app_pss_kb'] / 1024:>7.1f} {r['app_fds']:>4} {r['app_threads']:>4}"
              f" {r['web_pss_kb'] / 1024:>8.1f} {r['net_pss_kb'] / 1024:>7.1f} {r['tree_pss_kb'] / 1024:>8.1f}"
              f" {r['origin_cache_kb'] / 1024:>9.1f} {r['data_kb'] / 1024:>8.1f} {r['log_kb']:>7}"
              f" {r['log_1_kb']:>9} {s['pages']:>6} {s['api']:>6}{'  offline' if r['offline'] else ''}")
    s = end["service"]
    print()
    print(f"Status: {end['status']}; {end['samples']} samples; service offline {end['flips']} times;"
          f" samples with no new page while online: {end['stalled_samples']}")
    print(f"Served: {s['pages']} page loads, {s['api']} API calls, {s['event_streams']} event streams"
          f" ({s['events']} events, each dropped by the service), {s['uploads']} uploads"
          f" ({s['upload_bytes'] // 1048576} MB), {s['downloads']} downloads ({s['download_bytes'] // 1048576} MB),"
          f" {s['assets']} assets")
    live = [r for r in rows if not r.get("app_gone")]
    after = [r for r in live if r["t_s"] >= warm_up]
    if len(after) < 2:
        print("Too few samples after warm-up for growth")
        return 1
    a, b = after[0], after[-1]
    print(f"Growth after warm-up ({a['t_s']} s to {b['t_s']} s; the trend is the least-squares slope"
          " over those samples):")
    for key, label, unit, div in FIGURES:
        if any(key not in r for r in after):
            continue  # rows of a run from before the figure was sampled
        if key not in a:
            continue
        d = (b[key] - a[key]) / div
        peak = max(r[key] for r in after) / div
        print(f"  {label:<24} {a[key] / div:>8.1f} -> {b[key] / div:>8.1f} {unit:<2}  {d:>+8.1f} {unit:<2}"
              f"  trend {slope_per_hour(after, key) / div:+8.1f} {unit}/h; peak {peak:.1f}")
    if end["stalled_samples"]:
        print(f"NOT CLEAN: the window loaded no new page for {end['stalled_samples']} samples while the"
              " service was up (see the diagnostic log: --keep keeps it)")
    return 0 if end["status"] == "ok" and not end["stalled_samples"] else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], float(sys.argv[3])))
