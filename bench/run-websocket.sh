#!/usr/bin/env bash
# A WebSocket message's round trip, and messages per second one way, through the local
# origin (vestrel-origin's relay) against a client connected to the same service directly,
# over ws and wss, with the service behind a delayed link (bench/pageload/relay.py, 15 ms
# each way: a 30 ms round trip). Runs inside network and mount namespaces of its own
# (root), where the run's CA is laid over the system bundle. Prints the ratios.
#
#   bench/run-websocket.sh              # ROUNDS=3 RTT=100 FLOOD=20000 SIZE=1024 DELAY=15
#   bench/run-websocket.sh --window     # the app's window against MiniBrowser instead
# Knobs (environment): ROUNDS, RTT (round trips per run), FLOOD (messages one way), SIZE
# (bytes each), DELAY (ms one way), BUILD_DIR (build-bench, an optimised build of its own).
#
# --window: a page of the service measures the same through `new WebSocket` to its own
# origin's /live, in the app's window (bench/ws_window.cpp: the shell and the app's origin
# chain, with the service's address given to it) and in MiniBrowser, the same engine
# connected to the service directly, each launched in turn under one Xvfb; the page posts
# its figures to the service. Launch order alternates from round to round. The window's
# pages are on its https origin, so its socket to the origin is always wss; "ws" and "wss"
# name the service's side (the relay's way on, and MiniBrowser's whole way).

set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
HERE="$ROOT/bench/websocket"
MINIBROWSER=/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser
ROUNDS=${ROUNDS:-3}; RTT=${RTT:-100}; FLOOD=${FLOOD:-20000}; SIZE=${SIZE:-1024}; DELAY=${DELAY:-15}

# Under X (window mode): each target opens each scheme's page in turn; one row per launch.
if [[ ${1:-} == --under-x ]]; then
  T=$2
  export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 GSETTINGS_BACKEND=memory
  launch() {  # round target scheme
    local target=$2 scheme=$3 url file before pid p line waited=0
    if [[ $scheme == ws ]]; then url=http://127.0.0.1:9201; else url=https://127.0.0.1:9202; fi
    file=$T/r-$scheme.jsonl
    before=$(wc -l <"$file")
    p=$T/profile-$target-$scheme-$1
    mkdir -p "$p/home" "$p/config" "$p/data" "$p/cache" "$p/state" "$p/tmp"
    if [[ $target == window ]]; then cmd=("$BUILD_DIR/bin/vestrel-ws-window" "$url")
    else cmd=("$MINIBROWSER" "$url/"); fi
    HOME=$p/home XDG_CONFIG_HOME=$p/config XDG_DATA_HOME=$p/data XDG_CACHE_HOME=$p/cache \
      XDG_STATE_HOME=$p/state TMPDIR=$p/tmp "${cmd[@]}" >"$p/output.log" 2>&1 &
    pid=$!
    while (($(wc -l <"$file") == before)) && ((waited < 1200)); do sleep 0.1; waited=$((waited + 1)); done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    line='{"error": "no result"}'
    (($(wc -l <"$file") > before)) && line=$(tail -n 1 "$file")
    python3 -c "import json,sys; d=json.loads(sys.argv[1]); print('$scheme-$target', d.get('rtt_mean_ms'), d.get('rtt_median_ms'), d.get('rtt_p90_ms'), d.get('msgs_per_s'), d.get('error',''))" "$line"
  }
  for t in window browser; do launch 0 "$t" ws >/dev/null; done  # warm-up: files into memory
  for ((r = 1; r <= ROUNDS; r++)); do
    if ((r % 2)); then order=(window browser); else order=(browser window); fi
    for scheme in ws wss; do for t in "${order[@]}"; do launch "$r" "$t" "$scheme"; done; done
  done
  exit 0
fi
WINDOW=0
[[ ${1:-} == --window ]] && WINDOW=1
if [[ -z "${VESTREL_WS_BENCH_INSIDE:-}" ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "run-websocket: needs root for its own namespaces" >&2; exit 1; }
  BUILD_DIR=${BUILD_DIR:-"$ROOT/build-bench"}
  if ((WINDOW)); then
    [[ -x $MINIBROWSER ]] || { echo "run-websocket: no $MINIBROWSER" >&2; exit 1; }
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DVESTREL_BUILD_TESTS=OFF -DVESTREL_BUILD_BENCH=ON >/dev/null
    cmake --build "$BUILD_DIR" --target vestrel-ws-window >/dev/null
  else
    if [[ ! -f "$BUILD_DIR/build.ninja" ]]; then
      cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DVESTREL_BUILD_TESTS=OFF -DVESTREL_BUILD_BENCH=OFF >/dev/null
    fi
    cmake --build "$BUILD_DIR" --target vestrel-origin >/dev/null
  fi
  export BUILD_DIR VESTREL_WS_BENCH_INSIDE=1
  exec unshare --net --mount -- "$0" "$@"
fi
ip link set lo up
T=$(mktemp -d /tmp/vestrel-ws-bench.XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$T"; }
trap cleanup EXIT

ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
openssl req -x509 $ec -days 2 -subj /CN=Vestrel-Bench-CA -keyout "$T/ca.key" -out "$T/ca.crt" 2>/dev/null
openssl req $ec -subj /CN=127.0.0.1 -keyout "$T/srv.key" -out "$T/srv.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > "$T/ext.cnf"
openssl x509 -req -days 2 -in "$T/srv.csr" -CA "$T/ca.crt" -CAkey "$T/ca.key" -CAcreateserial \
  -extfile "$T/ext.cnf" -out "$T/srv.crt" 2>/dev/null
mount --bind "$T/ca.crt" /etc/ssl/certs/ca-certificates.crt

if ((WINDOW)); then
  : >"$T/r-ws.jsonl"; : >"$T/r-wss.jsonl"
  python3 "$HERE/ws.py" serve --port 9101 --results "$T/r-ws.jsonl" --rtt "$RTT" --flood "$FLOOD" --size "$SIZE" & pids+=($!)
  python3 "$HERE/ws.py" serve --port 9102 --cert "$T/srv.crt" --key "$T/srv.key" \
    --results "$T/r-wss.jsonl" --rtt "$RTT" --flood "$FLOOD" --size "$SIZE" & pids+=($!)
  python3 "$ROOT/bench/pageload/relay.py" --listen 127.0.0.1:9201 --to 127.0.0.1:9101 --delay-ms "$DELAY" >/dev/null & pids+=($!)
  python3 "$ROOT/bench/pageload/relay.py" --listen 127.0.0.1:9202 --to 127.0.0.1:9102 --delay-ms "$DELAY" >/dev/null & pids+=($!)
  sleep 1.5
  chmod 755 "$T"
  "$ROOT/tests/e2e/run-under-x.sh" "$0" --under-x "$T" 2>/dev/null | tee "$T/results"
  python3 - "$T/results" <<'PY'
import re, statistics, sys
# The page's clock counts whole milliseconds: the mean of many round trips is what compares.
rows = {}
for line in open(sys.argv[1]):
    if not re.match(r"wss?-(window|browser) ", line):
        continue
    parts = line.split()
    if len(parts) < 5 or parts[1] == "None":
        print("failed:", line.strip()); continue
    rows.setdefault(parts[0], []).append(tuple(float(x) for x in parts[1:5]))
print("\n%-12s %11s %10s %10s %10s" % ("", "rtt mean ms", "median ms", "p90 ms", "msgs/s"))
agg = {}
for name in sorted(rows):
    agg[name] = tuple(statistics.median(v[i] for v in rows[name]) for i in range(4))
    print("%-12s %11.2f %10.0f %10.0f %10.0f" % (name, *agg[name]))
for scheme in ("ws", "wss"):
    if scheme + "-window" in agg and scheme + "-browser" in agg:
        w, b = agg[scheme + "-window"], agg[scheme + "-browser"]
        print("%s: the window's round trip %.3fx MiniBrowser's (goal <= 1.1x), messages/s one way %.2fx" % (scheme, w[0] / b[0], w[3] / b[3]))
PY
  exit 0
fi

python3 "$HERE/ws.py" serve --port 9101 & pids+=($!)
python3 "$HERE/ws.py" serve --port 9102 --cert "$T/srv.crt" --key "$T/srv.key" & pids+=($!)
python3 "$ROOT/bench/pageload/relay.py" --listen 127.0.0.1:9201 --to 127.0.0.1:9101 --delay-ms "$DELAY" >/dev/null & pids+=($!)
python3 "$ROOT/bench/pageload/relay.py" --listen 127.0.0.1:9202 --to 127.0.0.1:9102 --delay-ms "$DELAY" >/dev/null & pids+=($!)
"$BUILD_DIR/bin/vestrel-origin" --backend http://127.0.0.1:9201 --listen 127.0.0.1:9301 --assume-up >/dev/null & pids+=($!)
"$BUILD_DIR/bin/vestrel-origin" --backend https://127.0.0.1:9202 --listen 127.0.0.1:9302 --assume-up >/dev/null & pids+=($!)
sleep 1.5

run() {  # name port extra...
  local name=$1 port=$2; shift 2
  python3 "$HERE/ws.py" client --port "$port" --rtt "$RTT" --flood "$FLOOD" --size "$SIZE" "$@" |
    python3 -c "import json,sys; d=json.load(sys.stdin); print('$name', d.get('rtt_median_ms'), d.get('rtt_p90_ms'), d.get('msgs_per_s'), d.get('error',''))"
}
for ((r = 1; r <= ROUNDS; r++)); do
  run ws-direct 9201
  run ws-origin 9301
  run wss-direct 9202 --tls --ca "$T/ca.crt"
  run wss-origin 9302
done | tee "$T/results"
python3 - "$T/results" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    name, med, p90, rate = line.split()[:4]
    rows.setdefault(name, []).append((float(med), float(p90), float(rate)))
print("\n%-11s %10s %10s %12s" % ("", "rtt med ms", "rtt p90 ms", "msgs/s"))
agg = {}
for name, vals in rows.items():
    agg[name] = tuple(statistics.median(v[i] for v in vals) for i in range(3))
    print("%-11s %10.2f %10.2f %12.0f" % (name, *agg[name]))
for scheme in ("ws", "wss"):
    d, o = agg[scheme + "-direct"], agg[scheme + "-origin"]
    print("%s: round trip %.3fx the direct one (goal <= 1.1x), messages/s %.2fx" % (scheme, o[0] / d[0], o[2] / d[2]))
PY
