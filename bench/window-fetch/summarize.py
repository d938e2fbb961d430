#!/usr/bin/env python3
"""Tables for run-window-fetch.sh: one JSON document per app launch (one per line), each
with the single-fetch times and the batch means of both arms, in milliseconds."""

import json
import statistics
import sys


def pct(xs, p):
    xs = sorted(xs)
    if not xs:
        return float("nan")
    k = min(len(xs) - 1, max(0, round(p / 100 * (len(xs) - 1))))
    return xs[k]


def main():
    runs = [json.loads(line) for line in open(sys.argv[1]) if line.strip()]
    print("| launch | fetches per arm | origin median ms | direct median ms | median ratio | "
          "origin p99 ms | direct p99 ms | p99 ratio | batch-mean ratio | clock step ms |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    med_r, p99_r, batch_r = [], [], []
    for i, r in enumerate(runs, 1):
        if r.get("error"):
            print(f"| {i} | failed: {r['error']} |||||||||")
            continue
        o, d = r["origin"], r["direct"]
        om, dm = statistics.median(o), statistics.median(d)
        o99, d99 = pct(o, 99), pct(d, 99)
        # Medians of single fetches move in steps of the page's clock; the batch means
        # (20 fetches each) are finer, so their ratio is given beside.
        b = statistics.median(r["originBatch"]) / statistics.median(r["directBatch"])
        mr = om / dm if dm > 0 else float("nan")
        pr = o99 / d99 if d99 > 0 else float("nan")
        med_r.append(mr)
        p99_r.append(pr)
        batch_r.append(b)
        print(f"| {i} | {len(o)} | {om:.3f} | {dm:.3f} | {mr:.2f} | {o99:.3f} | {d99:.3f} | "
              f"{pr:.2f} | {b:.2f} | {r.get('clockStepMs', float('nan')):.3f} |")
    if not med_r:
        print("\nno launch produced timings")
        return
    m, p, b = statistics.median(med_r), statistics.median(p99_r), statistics.median(batch_r)
    print()
    # The page's clock moves in whole milliseconds here, so single-fetch medians are
    # mostly equal steps; the verdict on the median uses the batch means.
    print("| goal | measured (median over launches) | verdict |")
    print("|---|---:|---|")
    print(f"| median ratio origin/direct ≤ 1.0 (batch means of 20; single fetches: {m:.2f}) | "
          f"{b:.2f} | {'met' if b <= 1.0 else '**not met**'} |")
    print(f"| p99 ratio origin/direct ≤ 1.0 | {p:.2f} | {'met' if p <= 1.0 else '**not met**'} |")
    ua = runs[-1].get("userAgent", "")
    if ua:
        print(f"\nWeb view: {ua}")


if __name__ == "__main__":
    main()
