#!/usr/bin/env bash
# A compressed school day in the real window: the app against a loopback service
# (bench/soak/service.py) for 10 minutes, or --minutes N. The page (bench/soak/page.js) loads
# a new lesson page every 2.5 s; each load makes 20 API calls, keeps an event stream that
# the service drops every few events and the page's EventSource reopens, and adds 8 KB to
# local storage (cleared when the engine's quota is reached); every fifth load uploads 1 MB
# and fetches a 4 MB attachment (through fetch: the save dialog of a real download would
# wait for a person). The service goes offline (connections refused, open ones cut) for
# 20 s every 150 s; the app's offline page brings the window back by itself. Hashed assets
# get a new release every 2 minutes, so the private cache on disk keeps taking new answers.
#
#   bench/run-soak.sh                 # 10 minutes, a sample every 30 s, 2 minutes' warm-up
#   bench/run-soak.sh --minutes 120
#
# Options: --minutes N (10), --interval S (30), --warm-up S (120), --build-dir DIR
# (build-soak), --keep (keep the profile, the log and the rows). Every sample: the app's
# own process (PSS, open descriptors, threads), the page's and network processes' PSS,
# the private cache's size on disk and its memory copy (as the app's diagnostic log last
# told it: a line a minute), the page data on disk and the diagnostic log's size (and its .1).
# Everything runs in a private network and PID namespace under Xvfb: nothing leaves the
# machine and nothing outlives the run. Not a pass/fail test.

set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
HERE="$ROOT/bench/soak"
PORT=8791

log() { printf '%s\n' "$*" >&2; }
die() { log "run-soak: $*"; exit 1; }

if [[ ${1:-} == --under-x ]]; then
  WORK=$2
  source "$WORK/settings"
  export WEBKIT_DISABLE_DMABUF_RENDERER=1 WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
  export GDK_BACKEND=x11 NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory
  unset WAYLAND_DISPLAY
  python3 "$HERE/drive.py" --app "$WORK/vestrel" --profile "$WORK/profile" --port "$PORT" \
    --minutes "$MINUTES" --interval "$INTERVAL" --warm-up "$WARM_UP" --rows "$WORK/rows.jsonl" \
    >"$WORK/end.json"
  exit 0
fi

if [[ ${1:-} == --inside ]]; then
  WORK=$2
  ip link set lo up
  xvfb-run -a -n $((100 + $$ % 800)) -s "-screen 0 1920x1080x24 -nolisten tcp" \
    dbus-run-session -- "$0" --under-x "$WORK" >&2
  exit 0
fi

MINUTES=10 INTERVAL=30 WARM_UP=120 KEEP=0 BUILD_DIR="$ROOT/build-soak"
while (($#)); do
  case $1 in
    --minutes) MINUTES=$2; shift 2 ;;
    --interval) INTERVAL=$2; shift 2 ;;
    --warm-up) WARM_UP=$2; shift 2 ;;
    --build-dir) BUILD_DIR=$2; shift 2 ;;
    --keep) KEEP=1; shift ;;
    -h | --help) sed -n '2,/^$/p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown option $1 (see --help)" ;;
  esac
done
[[ $MINUTES =~ ^[0-9]+(\.[0-9]+)?$ ]] || die "--minutes wants a number"
[[ $INTERVAL =~ ^[1-9][0-9]*$ ]] || die "--interval wants seconds"
[[ $WARM_UP =~ ^[0-9]+$ ]] || die "--warm-up wants seconds"
[[ $(id -u) -eq 0 ]] || die "needs root for the private network namespace"
"$ROOT/scripts/install-deps.sh" --bench >&2

log "building the app for http://127.0.0.1:$PORT in $BUILD_DIR"
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVESTREL_BUILD_TESTS=OFF -DVESTREL_BUILD_BENCH=OFF -DBACKEND_URL="http://127.0.0.1:$PORT" >/dev/null
cmake --build "$BUILD_DIR" --target vestrel -j 2 >/dev/null
[[ -x $BUILD_DIR/bin/vestrel ]] || die "no $BUILD_DIR/bin/vestrel after the build"

WORK=$(mktemp -d /tmp/vestrel-bench-soak.XXXXXX)
NSPID=""
cleanup() {
  if [[ -n $NSPID ]]; then
    kill -TERM "$NSPID" 2>/dev/null || true
    wait "$NSPID" 2>/dev/null || true
  fi
  if [[ $KEEP == 1 ]]; then log "scratch kept in $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM
cp "$BUILD_DIR/bin/vestrel" "$WORK/vestrel"
printf 'MINUTES=%q\nINTERVAL=%q\nWARM_UP=%q\nPORT=%q\nHERE=%q\n' "$MINUTES" "$INTERVAL" "$WARM_UP" \
  "$PORT" "$HERE" >"$WORK/settings"

LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
STARTED=$(date -u '+%Y-%m-%d %H:%M')
LIMIT=$(python3 -c "print(int($MINUTES * 60 + 180))")
timeout --kill-after=10 "$LIMIT" \
  unshare --net --pid --fork --mount-proc --kill-child -- "$0" --inside "$WORK" &
NSPID=$!
wait "$NSPID" || die "the run inside the namespace failed (--keep keeps $WORK)"
NSPID=""
LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)

echo "Date: $STARTED UTC; commit $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo '?')$(git -C "$ROOT" diff --quiet HEAD -- platform apps 2>/dev/null || echo ' (with uncommitted changes)')"
echo "Machine: $(nproc) CPUs, Linux $(uname -r); load average $LOAD_BEFORE before, $LOAD_AFTER after"
echo "Soak: $MINUTES min against http://127.0.0.1:$PORT (bench/soak/service.py), a sample every $INTERVAL s, warm-up $WARM_UP s; app: $(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$BUILD_DIR/CMakeCache.txt") build"
echo
python3 "$HERE/summarize.py" "$WORK/rows.jsonl" "$WORK/end.json" "$WARM_UP"
