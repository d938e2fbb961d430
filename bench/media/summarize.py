#!/usr/bin/env python3
"""The report of bench/run-media-upload.sh: per link (idle, capped) the long clip's times,
the tree's peak memory and what nginx sent for it, and the upload's time, progress events
and what nginx received; the app and the browser side by side, with the ratio app / browser
(median over rounds, and each round's, paired within the round).

    summarize.py RESULTS.jsonl LINK_NAMES...

A row of RESULTS.jsonl: {"link", "round", "case": "video" | "upload", "target", "result"}
where result is launch.py's line (with --pss-every and --requests).
"""

import json
import statistics
import sys

TARGETS = ("app", "browser")


def page(result):
    return result.get("load", {}).get("query", {})


def num(q, key):
    try:
        return float(q[key])
    except (KeyError, ValueError):
        return None


def video_figures(result):
    q = page(result)
    media = [r for r in result.get("requests", []) if r["uri"].startswith("/media/")]
    peak = result.get("memory_peak") or {}
    first = num(q, "first_frame")
    seek = num(q, "seek_frame")
    seek_at = num(q, "seek_at")
    nav = result.get("load", {}).get("navigation_ms")
    return {
        "first_frame": first,
        "first_frame_from_start": first + nav if first is not None and nav is not None else None,
        "clock_at_seek": num(q, "clock_at_seek_s"),
        "seek_frame": seek - seek_at if seek is not None and seek_at is not None else None,
        "peak_pss": peak["pss_kb"] / 1024 if peak.get("pss_kb") else None,
        "media_mb": sum(r["sent"] for r in media) / 1e6 if media else None,
        "media_requests": len(media) if media else None,
    }


def upload_figures(result):
    q = page(result)
    up = [r for r in result.get("requests", []) if r["uri"].startswith("/__bench/upload")]
    return {
        "loadend": num(q, "loadend_ms"),
        "progress": num(q, "progress"),
        "up_load": num(q, "up_load"),
        "up_loadend": num(q, "up_loadend"),
        "received_mb": sum(r["received"] for r in up) / 1e6 if up else None,
        "status": num(q, "status"),
    }


VIDEO_ROWS = (
    ("first_frame", "navigation to the first frame playing, ms", "{:.0f}", True),
    ("first_frame_from_start", "  the same from process start, ms", "{:.0f}", True),
    ("clock_at_seek", "the clip's clock 2 s after the first frame, s", "{:.1f}", False),
    ("seek_frame", "seek to the middle to its first frame, ms", "{:.0f}", True),
    ("peak_pss", "peak PSS of the whole tree while it plays, MB", "{:.0f}", True),
    ("media_mb", "bytes nginx sent for the clip, MB", "{:.1f}", True),
    ("media_requests", "requests for the clip", "{:.0f}", False),
)
UPLOAD_ROWS = (
    ("loadend", "send() to the request's loadend, ms", "{:.0f}", True),
    ("progress", "xhr.upload progress events", "{:.0f}", False),
    ("up_load", "xhr.upload load fired (1 yes, 0 no)", "{:.0f}", False),
    ("up_loadend", "xhr.upload loadend fired", "{:.0f}", False),
    ("received_mb", "bytes nginx received for it, MB", "{:.2f}", False),
    ("status", "HTTP status the page saw", "{:.0f}", False),
)


def fmt(v, f):
    return "—" if v is None else f.format(v)


def table(title, rows, figures):
    """figures: {round: {target: {key: value}}}"""
    print(title)
    print(f"  {'':<48}{'app':>10}{'browser':>10}{'app/browser':>13}  per round")
    for key, label, f, ratio in rows:
        vals = {t: [figures[r][t][key] for r in sorted(figures) if t in figures[r]
                    and figures[r][t][key] is not None] for t in TARGETS}
        med = {t: statistics.median(v) if v else None for t, v in vals.items()}
        line = f"  {label:<48}" + "".join(f"{fmt(med[t], f):>10}" for t in TARGETS)
        if ratio:
            # Paired within each round; a round where either has no figure shows "—".
            per_round = [figures[r]["app"][key] / figures[r]["browser"][key]
                         if all(t in figures[r] for t in TARGETS) and figures[r]["app"][key] is not None
                         and figures[r]["browser"][key] else None for r in sorted(figures)]
            pairs = [p for p in per_round if p is not None]
            line += f"{(f'{statistics.median(pairs):.2f}x' if pairs else '—'):>13}"
            line += "  " + ", ".join("—" if p is None else f"{p:.2f}x" for p in per_round)
        else:
            line += f"{'':>13}  " + "; ".join(
                f"{t} " + ", ".join(fmt(figures[r][t][key], f) for r in sorted(figures) if t in figures[r])
                for t in TARGETS)
        print(line)
    print()


def main(path, links):
    rows = [json.loads(l) for l in open(path) if l.strip()]
    problems = []
    for link in links:
        for case, rows_of, figures_of, title in (
                ("video", VIDEO_ROWS, video_figures, "Long clip"),
                ("upload", UPLOAD_ROWS, upload_figures, "4 MB upload")):
            figures = {}
            for r in rows:
                if r["link"] != link or r["case"] != case:
                    continue
                res = r["result"]
                if res.get("status") != "ok":
                    problems.append(f"{link} {case} round {r['round']} {r['target']}: {res.get('status')}")
                q = page(res)
                if "ended" in q and "seek_at" in q and float(q["ended"]) <= float(q["seek_at"]):
                    problems.append(f"{link} {case} round {r['round']} {r['target']}: the clip ended "
                                    f"{float(q['ended']) - float(q.get('first_frame', 0)):.0f} ms after its "
                                    f"first frame, its clock at {q.get('clock_at_seek_s')} s")
                if "stalled" in q:
                    problems.append(f"{link} {case} round {r['round']} {r['target']}: did not play "
                                    f"{'at all' if q['stalled'] == 'start' else 'after the seek'} "
                                    f"(paused {q.get('paused')}, readyState {q.get('ready')}, "
                                    f"at {q.get('current_s')} s)")
                if "error" in q:
                    problems.append(f"{link} {case} round {r['round']} {r['target']}: media error {q['error']}")
                figures.setdefault(r["round"], {})[r["target"]] = figures_of(res)
            if figures:
                table(f"{title}, {link} link (medians over {len(figures)} rounds)", rows_of, figures)
    if problems:
        print("Launches without all their figures (a timeout keeps the peak memory and bytes up to it):")
        for p in problems:
            print("  " + p)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2:]))
