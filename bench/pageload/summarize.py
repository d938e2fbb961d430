#!/usr/bin/env python3
"""Tables of run-pageload.sh: medians per case, app against browser side by side, what
reached the service, and where the app's time goes on the way there.

    summarize.py results.jsonl
"""

import json
import statistics
import sys

CASES = [  # name, launch, phase in that launch
    ("first load, fresh profile", "first", "load"),
    ("reload", "first", "reload"),
    ("second launch, same profile", "second", "load"),
]


def med(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else None


def fmt(x, spec=".0f"):
    return "—" if x is None else format(x, spec)


def ratio(a, b):
    return None if a is None or not b else a / b


def main():
    rows = [json.loads(line) for line in open(sys.argv[1]) if line.strip()]
    data = {}  # (target, case) -> list of phase dicts (one per round)
    failed = {}
    per_round = {}  # (case, round) -> {target: done_ms}
    for r in rows:
        res = r["result"]
        for name, launch, phase in CASES:
            if r["launch"] != launch:
                continue
            ph = res.get(phase)
            if ph is None:
                failed[(r["target"], name)] = failed.get((r["target"], name), 0) + 1
                continue
            data.setdefault((r["target"], name), []).append(ph)
            per_round.setdefault((name, r["round"]), {})[r["target"]] = ph["done_ms"]

    def m(target, case, key):
        return med([p.get(key) for p in data.get((target, case), [])])

    def by_program(target, case):
        phases = data.get((target, case), [])
        names = sorted({k for p in phases for k in p.get("cpu_by_program", {})})
        parts = []
        for n in names:
            v = med([p.get("cpu_by_program", {}).get(n, 0) for p in phases])
            if v and v >= 10:
                parts.append(f"{n} {v:.0f}")
        return ", ".join(parts) or "—"

    print("Process start (reload: the reload call) to the load event with the API data rendered;")
    print("CPU is user+system of the whole process tree; requests and KiB are what nginx sent")
    print("for the case (the page's own reports left out). Medians over the rounds.")
    views = {t: sorted({p.get("viewport") or "?" for (tt, _), ps in data.items() if tt == t for p in ps})
             for t in ("app", "browser")}
    print("Page area (CSS px): " + "; ".join(f"{t} {', '.join(v)}" for t, v in views.items() if v) + ".")
    print()
    print("| case | app ms | browser ms | **app/browser** | per-round ratios | app CPU ms | browser CPU ms "
          "| **CPU app/browser** | requests app / browser | KiB app / browser | failed app / browser |")
    print("|---|---:|---:|---:|---|---:|---:|---:|---:|---:|---:|")
    verdicts = {}
    for name, _, _ in CASES:
        ta, tb = m("app", name, "done_ms"), m("browser", name, "done_ms")
        ca, cb = m("app", name, "cpu_ms"), m("browser", name, "cpu_ms")
        ra, rb = m("app", name, "requests"), m("browser", name, "requests")
        ba, bb = m("app", name, "bytes"), m("browser", name, "bytes")
        rounds = sorted(k[1] for k in per_round if k[0] == name)
        rr = []
        for rd in rounds:
            v = per_round[(name, rd)]
            if "app" in v and "browser" in v and v["browser"]:
                rr.append(v["app"] / v["browser"])
        spread = f"{min(rr):.2f}–{max(rr):.2f}" if rr else "—"
        kib = lambda x: None if x is None else x / 1024
        print(f"| {name} | {fmt(ta)} | {fmt(tb)} | **{fmt(ratio(ta, tb), '.2f')}x** | {spread} | "
              f"{fmt(ca)} | {fmt(cb)} | **{fmt(ratio(ca, cb), '.2f')}x** | {fmt(ra)} / {fmt(rb)} | "
              f"{fmt(kib(ba))} / {fmt(kib(bb))} | {failed.get(('app', name), 0)} / "
              f"{failed.get(('browser', name), 0)} |")
        verdicts[name] = (ratio(ta, tb), ratio(ca, cb), ra, rb, ba, bb)

    print()
    print("Load event alone (process start, or the reload call, to the load event), medians:")
    print()
    print("| case | app ms | browser ms | app/browser |")
    print("|---|---:|---:|---:|")
    for name, _, _ in CASES:
        la, lb = m("app", name, "load_event_ms"), m("browser", name, "load_event_ms")
        print(f"| {name} | {fmt(la)} | {fmt(lb)} | {fmt(ratio(la, lb), '.2f')}x |")

    print()
    print("On the way (medians; ms from process start, or from the reload call for the reload):")
    print()
    print("| case | target | first request at the service | health probe | page HTML requested "
          "| last request | done | connections | TLS resumed | answers 200 / 304 / other | CPU ms by program |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---|")
    for name, _, _ in CASES:
        for t in ("app", "browser"):
            if (t, name) not in data:
                continue
            print(f"| {name} | {t} | {fmt(m(t, name, 'first_request_ms'))} | "
                  f"{fmt(m(t, name, 'health_request_ms'))} | {fmt(m(t, name, 'html_request_ms'))} | "
                  f"{fmt(m(t, name, 'last_request_ms'))} | {fmt(m(t, name, 'done_ms'))} | "
                  f"{fmt(m(t, name, 'connections'))} | {fmt(m(t, name, 'tls_resumed'))} | "
                  f"{fmt(m(t, name, 'status_200'))} / {fmt(m(t, name, 'status_304'))} / "
                  f"{fmt(m(t, name, 'status_other'))} | {by_program(t, name)} |")
    print("(The reload's request times are relative to nginx's clock only, so they are left out.)")

    def launches():
        """(case, target) of every launch case (not the reload) that has rows."""
        for name, _, phase in CASES:
            for t in ("app", "browser"):
                if phase == "load" and (t, name) in data:
                    yield name, t

    print()
    print("In the page (medians; ms from process start): the navigation began, its HTML was in, "
          "parsed, its deferred scripts had run (DOMContentLoaded), the load event, the report:")
    print()
    print("| case | target | navigation | HTML in | parsed | DOMContentLoaded | load event | done |")
    print("|---|---|---:|---:|---:|---:|---:|---:|")
    for name, t in launches():
        print(f"| {name} | {t} | " + " | ".join(
            fmt(m(t, name, k)) for k in ("navigation_ms", "html_in_ms", "parsed_ms",
                                          "dom_content_loaded_ms", "load_event_ms",
                                          "done_ms")) + " |")

    def started(target, case, program):
        return med([p.get("started_ms", {}).get(program) for p in data.get((target, case), [])])

    print()
    print("WebKit's processes started (medians; ms after the launched program, in the kernel's "
          "10 ms steps):")
    print()
    print("| case | target | network process | web process |")
    print("|---|---|---:|---:|")
    for name, t in launches():
        print(f"| {name} | {t} | {fmt(started(t, name, 'WebKitNetworkPr'))} | "
              f"{fmt(started(t, name, 'WebKitWebProces'))} |")

    def verdict(ok):
        return "—" if ok is None else ("met" if ok else "**not met**")

    first, reload_, second = (verdicts[c[0]] for c in CASES)
    print()
    print("| goal | measured | verdict |")
    print("|---|---:|---|")
    goals = [
        ("second launch ≤ 1.0x the browser", second[0], lambda v: v <= 1.0),
        ("first load ≤ 1.0x the browser", first[0], lambda v: v <= 1.0),
        ("CPU per launch ≤ 1.1x (first load)", first[1], lambda v: v <= 1.1),
        ("CPU per launch ≤ 1.1x (second launch)", second[1], lambda v: v <= 1.1),
        ("reload ≤ 1.0x the browser", reload_[0], lambda v: v <= 1.0),
    ]
    for text, v, test in goals:
        print(f"| {text} | {fmt(v, '.2f')}x | {verdict(None if v is None else test(v))} |")
    ra, rb, ba, bb = second[2:]
    if None not in (ra, rb, ba, bb):
        print(f"| second launch: requests reaching the service ≤ the browser's | {ra:.0f} / {rb:.0f} | "
              f"{verdict(ra <= rb)} |")
        print(f"| second launch: bytes reaching the service ≤ the browser's | {ba / 1024:.0f} / "
              f"{bb / 1024:.0f} KiB | {verdict(ba <= bb)} |")


if __name__ == "__main__":
    main()
