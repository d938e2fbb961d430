#!/usr/bin/env bash
# Memory beside the browser: the app's window and WebKitGTK's MiniBrowser on the same page,
# side by side in one run, the PSS of each whole process tree (the program's own process,
# the page's process, the network process) some seconds after the page has loaded.
#
#   bench/run-memory.sh                   # 2 rounds, PSS 20 s after the page's report
#   bench/run-memory.sh --rounds 4 --after 30
#
# Options: --rounds N (2), --after S (20), and the set-up options of bench/run-pageload.sh
# (--delay, --rate, --app-window, --build-dir, --keep, --only, --alt-app), which this runs: the same
# service (nginx, TLS 1.3, HTTP/2, the generated page, private namespaces), the same build
# and launches. Each round launches both targets on a fresh profile (the page loads and
# stays), then both again on the same profiles (the caches on disk from the first), order
# rotating from round to round. Per process figures come from /proc/PID/smaps_rollup: PSS
# (shared pages split among the processes that map them, so a tree's figures add up), and,
# because PSS of the libraries' code shrinks whenever other programs on the machine map the
# same libraries, also USS and the anonymous part of PSS, which do not move with them.
# --alt-app PATH launches a second build of the app beside the first, to measure a change.
# Not a pass/fail test.

set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ROUNDS=2 AFTER=20 PASS=()
while (($#)); do
  case $1 in
    --rounds) ROUNDS=$2; shift 2 ;;
    --after) AFTER=$2; shift 2 ;;
    -h | --help) sed -n '2,/^$/p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) PASS+=("$1"); shift ;;
  esac
done
exec "$ROOT/bench/run-pageload.sh" --rounds "$ROUNDS" --memory "$AFTER" "${PASS[@]}"
