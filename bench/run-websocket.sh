#!/usr/bin/env bash
# A WebSocket message's round trip, and messages per second one way, through the local
# origin (vestrel-origin's relay) against a client connected to the same service directly,
# over ws and wss, with the service behind a delayed link (bench/pageload/relay.py, 15 ms
# each way: a 30 ms round trip). Runs inside network and mount namespaces of its own
# (root), where the run's CA is laid over the system bundle. Prints the ratios.
#
#   bench/run-websocket.sh              # ROUNDS=3 RTT=100 FLOOD=20000 SIZE=1024 DELAY=15
# Knobs (environment): ROUNDS, RTT (round trips per run), FLOOD (messages one way), SIZE
# (bytes each), DELAY (ms one way), BUILD_DIR (build-bench, an optimised build of its own).

set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
HERE="$ROOT/bench/websocket"
if [[ -z "${VESTREL_WS_BENCH_INSIDE:-}" ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "run-websocket: needs root for its own namespaces" >&2; exit 1; }
  BUILD_DIR=${BUILD_DIR:-"$ROOT/build-bench"}
  if [[ ! -f "$BUILD_DIR/build.ninja" ]]; then
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DVESTREL_BUILD_TESTS=OFF -DVESTREL_BUILD_BENCH=OFF >/dev/null
  fi
  cmake --build "$BUILD_DIR" --target vestrel-origin >/dev/null
  export BUILD_DIR VESTREL_WS_BENCH_INSIDE=1
  exec unshare --net --mount -- "$0" "$@"
fi
ROUNDS=${ROUNDS:-3}; RTT=${RTT:-100}; FLOOD=${FLOOD:-20000}; SIZE=${SIZE:-1024}; DELAY=${DELAY:-15}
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
