#!/usr/bin/env python3
"""The memory report of bench/run-memory.sh: for each launch, the PSS of the app's and the
browser's whole process trees and of each of their processes, side by side per round, and
the ratio app / browser (the median over rounds, and each round's).

    memory-summary.py RESULTS.jsonl
"""

import json
import statistics
import sys

# The program that shows the window: the app's own process, MiniBrowser's.
OWN = {"app": "vestrel", "alt": "vestrel-alt", "browser": "MiniBrowser"}
ROLES = (("own", "own process"), ("web", "page's process"), ("network", "network process"))


def role_of(target, program):
    # /proc/PID/comm keeps 15 characters: "WebKitWebProces", "WebKitNetworkPr".
    if program == OWN[target][:15]:
        return "own"
    if program.startswith("WebKitWebProc"):
        return "web"
    if program.startswith("WebKitNetwork"):
        return "network"
    return program


def by_role(target, memory, field):
    out = {}
    for p in memory:
        role = role_of(target, p["program"])
        out[role] = out.get(role, 0) + p.get(field + "_kb", 0) / 1024
    return out


FIELDS = (("pss", "PSS"), ("uss", "USS (pages of that process only: not moved by other programs)"),
          ("pss_anon", "PSS of anonymous memory (heaps, JavaScript; not moved by other programs)"))


def main(path):
    rows = [json.loads(l) for l in open(path) if l.strip()]
    failed = [r for r in rows if "memory" not in r["result"]]
    for r in failed:
        print(f"round {r['round']} {r['target']} {r['launch']}: {r['result'].get('status')}")
    for field, what in FIELDS:
        report(rows, field, what)
    return 1 if failed else 0


def report(rows, field, what):
    cases = {}
    for r in rows:
        if "memory" in r["result"]:
            cases.setdefault(r["launch"], {}).setdefault(r["round"], {})[r["target"]] = \
                by_role(r["target"], r["result"]["memory"], field)
    for launch in ("first", "second"):
        rounds = cases.get(launch, {})
        if not rounds:
            continue
        title = {"first": "First launch (fresh profile)",
                 "second": "Second launch (the first's profile: caches on disk)"}[launch]
        print(f"{title}: {what}, MB")
        roles = [k for k, _ in ROLES]
        others = sorted({k for pair in rounds.values() for t in pair.values() for k in t} - set(roles))
        names = dict(ROLES)
        header = f"  {'round':>5}  {'':<7}" + "".join(f"{names.get(k, k):>17}" for k in roles + others) + f"{'whole tree':>12}"
        print(header)
        ratios, alt_ratios = [], []
        for rnd in sorted(rounds):
            pair = rounds[rnd]
            for t in ("app", "alt", "browser"):
                if t in pair:
                    m = pair[t]
                    print(f"  {rnd:>5}  {t:<7}" + "".join(f"{m.get(k, 0):>17.1f}" for k in roles + others)
                          + f"{sum(m.values()):>12.1f}")
            if "app" in pair and "browser" in pair:
                per = {k: (pair["app"].get(k, 0) / pair["browser"][k]) if pair["browser"].get(k) else None
                       for k in roles}
                whole = sum(pair["app"].values()) / sum(pair["browser"].values())
                ratios.append((whole, per))
                if "alt" in pair:
                    alt_whole = sum(pair["alt"].values()) / sum(pair["browser"].values())
                    alt_ratios.append((alt_whole, sum(pair["alt"].values()) / sum(pair["app"].values())))
                print(f"  {rnd:>5}  {'ratio':<7}" + "".join(
                    f"{(f'{per[k]:.2f}x' if per[k] else '-'):>17}" for k in roles)
                    + "".join(f"{'':>17}" for _ in others) + f"{whole:>11.2f}x")
        if ratios:
            med = statistics.median(w for w, _ in ratios)
            print(f"  whole tree app / browser: median {med:.2f}x over {len(ratios)} rounds "
                  f"({', '.join(f'{w:.2f}x' for w, _ in ratios)})")
        if alt_ratios:
            print(f"  whole tree alt / browser: median {statistics.median(w for w, _ in alt_ratios):.2f}x;"
                  f" alt / app: median {statistics.median(a for _, a in alt_ratios):.3f}x"
                  f" ({', '.join(f'{a:.3f}x' for _, a in alt_ratios)})")
        print()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
