#!/usr/bin/env bash
# Inside the app's window: a backend page fetches one small API answer through the local
# origin and straight from the loopback backend, 1000 times each, alternating batches in
# the same page and the same run. Prints the median and p99 of both and their ratios.
# The window's pages are https, and such a page fetches nothing of plain http, so the
# direct arm is the backend's https listener (HTTP/2, as the origin speaks): a certificate
# made for the run, its CA laid over the system bundle in a mount namespace of the run's
# own (hence root). The app's own way to the backend stays plain http.
#
#   bench/run-window-fetch.sh             # 3 launches of the app, about a minute
#   LAUNCHES=1 bench/run-window-fetch.sh
#
# The app's backend is fixed when it is built, so this builds its own copy of the app
# (in BUILD_DIR, default build-bench) for http://127.0.0.1:BENCH_BACKEND_PORT (47680), with
# the direct https listener on the port after it; pick another port if those are taken.
# The backend is nginx serving the page, the API answer (with CORS for the direct
# fetches), the health endpoint and a sink for results.
# Knobs: LAUNCHES (3), FETCHES per arm (1000), BUILD_DIR, BENCH_BACKEND_PORT, KEEP (0).

set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
HERE="$ROOT/bench/window-fetch"
LAUNCHES=${LAUNCHES:-3}
FETCHES=${FETCHES:-1000}
BUILD_DIR=${BUILD_DIR:-"$ROOT/build-bench"}
PORT=${BENCH_BACKEND_PORT:-47680}
KEEP=${KEEP:-0}
BACKEND="http://127.0.0.1:$PORT"
DIRECT_PORT=$((PORT + 1))
DIRECT="https://127.0.0.1:$DIRECT_PORT"

log() { printf '%s\n' "$*" >&2; }
die() { log "run-window-fetch: $*"; exit 1; }

# All of it in a mount namespace of its own, where the run's CA joins the system bundle.
if [[ -z ${VESTREL_WINDOW_FETCH_INSIDE:-} ]]; then
  [[ $(id -u) -eq 0 ]] || die "needs root for a mount namespace of its own"
  export VESTREL_WINDOW_FETCH_INSIDE=1
  exec unshare --mount -- "$0" "$@"
fi

"$ROOT/scripts/install-deps.sh" >&2
need_pkgs=()
command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || need_pkgs+=(nginx-light)
command -v xvfb-run >/dev/null || need_pkgs+=(xvfb xauth)
command -v dbus-run-session >/dev/null || need_pkgs+=(dbus)
if ((${#need_pkgs[@]})); then
  SUDO=""; [[ $(id -u) -eq 0 ]] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need_pkgs[@]}" >/dev/null
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

for p in "$PORT" "$DIRECT_PORT"; do
  if python3 -c "import socket; s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(('127.0.0.1', $p))" 2>/dev/null; then :; else
    die "port $p is taken; run with BENCH_BACKEND_PORT=another"
  fi
done

log "building the app for $BACKEND in $BUILD_DIR"
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVESTREL_BUILD_TESTS=OFF -DVESTREL_BUILD_BENCH=OFF -DBACKEND_URL="$BACKEND" >/dev/null
cmake --build "$BUILD_DIR" --target vestrel >/dev/null
APP="$BUILD_DIR/bin/vestrel"
[[ -x $APP ]] || die "no $APP after the build"

WORK=$(mktemp -d /tmp/vestrel-bench-window.XXXXXX)
chmod 755 "$WORK"
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do
    # Each was started as the leader of its own process group: the app brings an X server
    # and a D-Bus daemon along, and they must go with it.
    kill -TERM -- "-$pid" 2>/dev/null || true
  done
  for pid in "${PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [[ $KEEP == 1 ]]; then log "scratch kept in $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$WORK/www/api" "$WORK/tmp" "$WORK/tls"
chmod 777 "$WORK/tmp"
ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
openssl req -x509 $ec -days 2 -subj /CN=Vestrel-Bench-CA -keyout "$WORK/tls/ca.key" \
  -out "$WORK/tls/ca.crt" 2>/dev/null
openssl req $ec -subj /CN=127.0.0.1 -keyout "$WORK/tls/srv.key" -out "$WORK/tls/srv.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
  >"$WORK/tls/ext.cnf"
openssl x509 -req -days 2 -in "$WORK/tls/srv.csr" -CA "$WORK/tls/ca.crt" -CAkey "$WORK/tls/ca.key" \
  -CAcreateserial -extfile "$WORK/tls/ext.cnf" -out "$WORK/tls/srv.crt" 2>/dev/null
cat /etc/ssl/certs/ca-certificates.crt "$WORK/tls/ca.crt" >"$WORK/tls/bundle.crt"
mount --bind "$WORK/tls/bundle.crt" /etc/ssl/certs/ca-certificates.crt
sed -e "s|BACKEND_ORIGIN|$DIRECT|" -e "s|FETCH_COUNT|$FETCHES|" "$HERE/index.html" >"$WORK/www/index.html"
printf '{"ok":true,"items":[1,2,3],"message":"small API answer"}' >"$WORK/www/api/small"
chmod -R a+rX "$WORK/www"
touch "$WORK/results.log"
chmod 666 "$WORK/results.log"

cat >"$WORK/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $WORK/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $WORK/tmp/body;
  proxy_temp_path $WORK/tmp/proxy;
  fastcgi_temp_path $WORK/tmp/fastcgi;
  uwsgi_temp_path $WORK/tmp/uwsgi;
  scgi_temp_path $WORK/tmp/scgi;
  types { text/html html; }
  log_format body escape=none '\$request_body';
  server {
    listen 127.0.0.1:$PORT;
    listen 127.0.0.1:$DIRECT_PORT ssl http2;
    ssl_certificate $WORK/tls/srv.crt;
    ssl_certificate_key $WORK/tls/srv.key;
    root $WORK/www;
    location = /health { return 200; }
    location = /api/small {
      default_type application/json;
      add_header Access-Control-Allow-Origin "*" always;
      add_header Cache-Control "no-store" always;
    }
    # The page's results: nginx holds the body in memory for the proxied hop to /ok and
    # logs it.
    location = /result {
      client_max_body_size 16m;
      client_body_buffer_size 16m;
      access_log $WORK/results.log body;
      proxy_pass http://127.0.0.1:$PORT/ok;
    }
    location = /ok { return 204; }
  }
}
EOF
setsid "$NGINX" -e "$WORK/nginx-error.log" -p "$WORK" -c "$WORK/nginx.conf" &
PIDS+=($!)
for _ in $(seq 100); do curl -s -o /dev/null "$BACKEND/health" && break; sleep 0.1; done
curl -sf -o /dev/null "$BACKEND/api/small" || die "the backend does not answer"
curl -sf -o /dev/null "$DIRECT/api/small" || die "the backend does not answer on https"

LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
for ((i = 1; i <= LAUNCHES; i++)); do
  before=$(wc -l <"$WORK/results.log")
  mkdir -p "$WORK/launch-$i/config"
  log "launch $i: waiting for the page's results"
  # A fresh configuration directory: no session file from earlier launches or the user.
  XDG_CONFIG_HOME="$WORK/launch-$i/config" TMPDIR="$WORK/launch-$i" \
    setsid "$ROOT/tests/e2e/run-under-x.sh" "$APP" >"$WORK/launch-$i/out.log" 2>&1 &
  app=$!
  PIDS+=($app)
  ok=0
  for _ in $(seq 1800); do
    if (($(wc -l <"$WORK/results.log") > before)); then ok=1; break; fi
    kill -0 "$app" 2>/dev/null || break
    sleep 0.1
  done
  kill -TERM -- "-$app" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
  kill -KILL -- "-$app" 2>/dev/null || true
  wait "$app" 2>/dev/null || true
  ((ok)) || die "launch $i gave no results; app output: $(tail -20 "$WORK/launch-$i/out.log")"
done
LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)

echo "Date: $(date -u '+%Y-%m-%d %H:%M UTC'); commit $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo '?')"
echo "Machine: $(nproc) CPUs, $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1), Linux $(uname -r); load average $LOAD_BEFORE before, $LOAD_AFTER after"
echo "App build: $(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$BUILD_DIR/CMakeCache.txt"); $LAUNCHES launches, $FETCHES fetches per arm each, batches of 20 alternating"
echo
python3 "$HERE/summarize.py" "$WORK/results.log"
