#!/usr/bin/env python3
"""Turns the raw rows of run-origin-vs-nginx.sh into the tables and the goal verdicts.

Ratios are taken round by round (the two proxies ran back to back in each round, so they
saw the same machine) and the median of the per-round ratios is reported. Absolute
figures are medians over the rounds and only describe this run on this machine.
"""

import statistics
import sys

CLK_TCK = int(sys.argv[2]) if len(sys.argv) > 2 else 100
TARGET_NAMES = {
    "direct": "backend direct",
    "nginx": "nginx proxy",
    "origin": "vestrel-origin",
    "origin-alt": "vestrel-origin (ALT_ORIGIN)",
}


def load(path):
    rows = []
    with open(path) as f:
        header = f.readline().rstrip("\n").split("\t")
        for line in f:
            rec = dict(zip(header, line.rstrip("\n").split("\t")))
            for k in ("round", "conns", "requests", "duration_us", "bytes", "cpu_ticks", "errors"):
                rec[k] = int(rec[k])
            for k in ("p50_us", "p99_us"):
                rec[k] = float(rec[k])
            rec["rps"] = rec["requests"] / (rec["duration_us"] / 1e6)
            rec["mib_s"] = rec["bytes"] / (rec["duration_us"] / 1e6) / (1 << 20)
            # CPU of the serving process(es) only, in microseconds per answered request.
            rec["cpu_us"] = rec["cpu_ticks"] * 1e6 / CLK_TCK / max(rec["requests"], 1)
            rows.append(rec)
    return rows


def med(xs):
    return statistics.median(xs) if xs else float("nan")


def fmt_ms(us):
    return f"{us / 1000:.2f}"


def main():
    rows = load(sys.argv[1])
    by = {}
    for r in rows:
        by.setdefault((r["size"], r["conns"], r["target"]), []).append(r)
    sizes = [s for s in ("1k", "1m") if any(k[0] == s for k in by)]
    conns = sorted({k[1] for k in by})

    out = []
    out.append("| body | conns | target | req/s | MiB/s | p50 ms | p99 ms | CPU µs/req | errors |")
    out.append("|---|---|---|---:|---:|---:|---:|---:|---:|")
    for s in sizes:
        for c in conns:
            for t in ("direct", "nginx", "origin", "origin-alt"):
                rs = by.get((s, c, t), [])
                if not rs:
                    continue
                label = TARGET_NAMES[t]
                if t == "nginx" and s == "1m":
                    label += " (buffering off, 64k)"
                out.append(
                    f"| {s.upper()}B | {c} | {label} | {med([r['rps'] for r in rs]):.0f} | "
                    f"{med([r['mib_s'] for r in rs]):.1f} | {fmt_ms(med([r['p50_us'] for r in rs]))} | "
                    f"{fmt_ms(med([r['p99_us'] for r in rs]))} | {med([r['cpu_us'] for r in rs]):.1f} | "
                    f"{sum(r['errors'] for r in rs)} |")

    # Side-by-side ratios, per round.
    ratio_lines = []
    ratio_lines.append(
        "| body | conns | req/s origin/nginx | CPU/req origin/nginx | p50 origin/nginx | "
        "p99 origin/nginx | req/s origin/direct |")
    ratio_lines.append("|---|---|---:|---:|---:|---:|---:|")
    verdicts = []
    for s in sizes:
        for c in conns:
            o = {r["round"]: r for r in by.get((s, c, "origin"), [])}
            n = {r["round"]: r for r in by.get((s, c, "nginx"), [])}
            d = {r["round"]: r for r in by.get((s, c, "direct"), [])}
            rounds = sorted(set(o) & set(n))
            if not rounds:
                continue
            rps = med([o[i]["rps"] / n[i]["rps"] for i in rounds])
            cpu = med([o[i]["cpu_us"] / n[i]["cpu_us"] for i in rounds if n[i]["cpu_us"] > 0])
            p50 = med([o[i]["p50_us"] / n[i]["p50_us"] for i in rounds])
            p99 = med([o[i]["p99_us"] / n[i]["p99_us"] for i in rounds])
            drs = [o[i]["rps"] / d[i]["rps"] for i in rounds if i in d]
            ratio_lines.append(
                f"| {s.upper()}B | {c} | {rps:.2f} | {cpu:.2f} | {p50:.2f} | {p99:.2f} | "
                f"{med(drs):.2f} |")
            if s == "1k":
                verdicts.append((f"1 KB, {c} conns: CPU per request ≤ 1.5x nginx", cpu <= 1.5,
                                 f"{cpu:.2f}x"))
                verdicts.append((f"1 KB, {c} conns: requests/s ≥ 0.8x nginx", rps >= 0.8,
                                 f"{rps:.2f}x"))
            else:
                verdicts.append((f"1 MB, {c} conns: throughput ≥ nginx (buffering off, 64k)",
                                 rps >= 1.0, f"{rps:.2f}x"))

    print("\n".join(out))
    print()
    print("Side by side, median of the per-round ratios:")
    print()
    print("\n".join(ratio_lines))
    print()
    alt = [k for k in by if k[2] == "origin-alt"]
    if alt:
        print("ALT_ORIGIN against the built origin, median of the per-round ratios:")
        print()
        print("| body | conns | req/s alt/origin | CPU/req alt/origin | req/s alt/nginx | CPU/req alt/nginx |")
        print("|---|---|---:|---:|---:|---:|")
        for s in sizes:
            for c in conns:
                a = {r["round"]: r for r in by.get((s, c, "origin-alt"), [])}
                o = {r["round"]: r for r in by.get((s, c, "origin"), [])}
                n = {r["round"]: r for r in by.get((s, c, "nginx"), [])}
                rounds = sorted(set(a) & set(o) & set(n))
                if not rounds:
                    continue
                print(f"| {s.upper()}B | {c} | "
                      f"{med([a[i]['rps'] / o[i]['rps'] for i in rounds]):.2f} | "
                      f"{med([a[i]['cpu_us'] / o[i]['cpu_us'] for i in rounds]):.2f} | "
                      f"{med([a[i]['rps'] / n[i]['rps'] for i in rounds]):.2f} | "
                      f"{med([a[i]['cpu_us'] / n[i]['cpu_us'] for i in rounds]):.2f} |")
        print()
    print("| goal | measured | verdict |")
    print("|---|---:|---|")
    for name, ok, val in verdicts:
        print(f"| {name} | {val} | {'met' if ok else '**not met**'} |")


if __name__ == "__main__":
    main()
