#!/usr/bin/env bash
# Start-up of the app against a plain browser of the same engine (GNOME Web), in one run
# on one X server, launches interleaved:
#   app, backend down:   process start → the offline page painted
#   app, backend up:     process start → the backend's start page painted
#   browser:             process start → the same start page painted
# "Painted" is when the page's colour shows on the X screen. Then, after the page has sat
# idle for a few seconds, the resident memory of the program and all its processes.
#
#   bench/run-startup.sh               # 10 launches of each, a few minutes
#   RUNS=3 bench/run-startup.sh
#
# Builds its own copy of the app for http://127.0.0.1:BENCH_BACKEND_PORT (47680) in
# BUILD_DIR (build-bench). Knobs: RUNS (10), SETTLE_MS (3000), BUILD_DIR,
# BENCH_BACKEND_PORT, KEEP (0).

set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
HERE="$ROOT/bench/startup"
RUNS=${RUNS:-10}
SETTLE_MS=${SETTLE_MS:-3000}
BUILD_DIR=${BUILD_DIR:-"$ROOT/build-bench"}
PORT=${BENCH_BACKEND_PORT:-47680}
KEEP=${KEEP:-0}
BACKEND="http://127.0.0.1:$PORT"
OFFLINE_COLOUR=E9A23B  # the offline page's button
START_COLOUR=7A1FA2    # the start page's background
TIMEOUT_MS=60000

log() { printf '%s\n' "$*" >&2; }
die() { log "run-startup: $*"; exit 1; }

# ---- under the X server: the launches themselves --------------------------------------

if [[ ${1:-} == --under-x ]]; then
  WORK=$2
  NGINX=$(command -v nginx || echo /usr/sbin/nginx)
  backend_up() {
    [[ -f $WORK/nginx.pid ]] && kill -0 "$(cat "$WORK/nginx.pid")" 2>/dev/null && return
    "$NGINX" -e "$WORK/nginx-error.log" -p "$WORK" -c "$WORK/nginx.conf"
    for _ in $(seq 100); do curl -s -o /dev/null "$BACKEND/health" && return; sleep 0.05; done
    die "the backend did not come up"
  }
  backend_down() {
    [[ -f $WORK/nginx.pid ]] || return 0
    local pid
    pid=$(cat "$WORK/nginx.pid")
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    rm -f "$WORK/nginx.pid"
  }
  trap backend_down EXIT

  measure() {  # kind run colour program args...
    local kind=$1 run=$2 colour=$3 dir="$WORK/$1-$2"
    shift 3
    mkdir -p "$dir/config" "$dir/tmp"
    local line
    line=$(XDG_CONFIG_HOME="$dir/config" TMPDIR="$dir/tmp" \
      "$WORK/paintwatch" "$colour" 100 "$TIMEOUT_MS" "$SETTLE_MS" -- "$@" 2>"$dir/stderr")
    log "$kind $run: $line"
    printf '%s %s %s\n' "$kind" "$run" "$line" >>"$WORK/results.txt"
  }

  for ((run = 1; run <= RUNS; run++)); do
    # Rotated, so no kind always follows the same one.
    kinds=(offline app browser)
    k=$(((run - 1) % 3))
    for kind in "${kinds[@]:k}" "${kinds[@]:0:k}"; do
      case $kind in
        offline) backend_down; measure app-offline "$run" "$OFFLINE_COLOUR" "$WORK/app" ;;
        app) backend_up; measure app "$run" "$START_COLOUR" "$WORK/app" ;;
        # The browser turns on WebKit's process sandbox, which cannot start in this kind
        # of container (its web process dies at once); the app runs without it too.
        browser) backend_up; WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 measure browser \
          "$run" "$START_COLOUR" epiphany --private-instance "$BACKEND/" ;;
      esac
    done
  done
  exit 0
fi

# ---- set-up, then the launches under a private X server ---------------------------------

"$ROOT/scripts/install-deps.sh" >&2
need_pkgs=()
command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || need_pkgs+=(nginx-light)
command -v epiphany >/dev/null || need_pkgs+=(epiphany-browser)
command -v xvfb-run >/dev/null || need_pkgs+=(xvfb xauth)
command -v dbus-run-session >/dev/null || need_pkgs+=(dbus)
[[ -f /usr/include/X11/Xlib.h ]] || need_pkgs+=(libx11-dev)
if ((${#need_pkgs[@]})); then
  SUDO=""; [[ $(id -u) -eq 0 ]] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
    "${need_pkgs[@]}" >/dev/null
fi

if ! python3 -c "import socket; s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(('127.0.0.1', $PORT))" 2>/dev/null; then
  die "port $PORT is taken; run with BENCH_BACKEND_PORT=another"
fi

log "building the app for $BACKEND in $BUILD_DIR"
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVESTREL_BUILD_TESTS=OFF -DVESTREL_BUILD_BENCH=OFF -DBACKEND_URL="$BACKEND" >/dev/null
cmake --build "$BUILD_DIR" --target vestrel >/dev/null
[[ -x $BUILD_DIR/bin/vestrel ]] || die "no $BUILD_DIR/bin/vestrel after the build"

WORK=$(mktemp -d /tmp/vestrel-bench-startup.XXXXXX)
chmod 755 "$WORK"
XPID=""
cleanup() {
  if [[ -n $XPID ]]; then
    kill -TERM -- "-$XPID" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$XPID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$XPID" 2>/dev/null || true
    wait "$XPID" 2>/dev/null || true
  fi
  # The backend runs as a daemon of the X session's script; it is stopped there, and
  # here once more in case that script was cut short.
  [[ -f $WORK/nginx.pid ]] && kill -TERM "$(cat "$WORK/nginx.pid")" 2>/dev/null || true
  if [[ $KEEP == 1 ]]; then log "scratch kept in $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

cc -O2 -o "$WORK/paintwatch" "$HERE/paintwatch.c" -lX11
# The app under test is a copy, so a rebuild meanwhile cannot change it between launches.
cp "$BUILD_DIR/bin/vestrel" "$WORK/app"
mkdir -p "$WORK/www" "$WORK/tmp"
chmod 777 "$WORK/tmp"
cp "$HERE/start-page.html" "$WORK/www/index.html"
chmod -R a+rX "$WORK/www"
cat >"$WORK/nginx.conf" <<EOF
worker_processes 1;
pid $WORK/nginx.pid;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $WORK/tmp/body;
  proxy_temp_path $WORK/tmp/proxy;
  fastcgi_temp_path $WORK/tmp/fastcgi;
  uwsgi_temp_path $WORK/tmp/uwsgi;
  scgi_temp_path $WORK/tmp/scgi;
  types { text/html html; }
  server {
    listen 127.0.0.1:$PORT;
    root $WORK/www;
    location = /health { return 200; }
    add_header Cache-Control "no-store" always;
  }
}
EOF

LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
touch "$WORK/results.txt"
export WEBKIT_DISABLE_DMABUF_RENDERER=1 GDK_BACKEND=x11 NO_AT_BRIDGE=1 RUNS SETTLE_MS
unset WAYLAND_DISPLAY
# The D-Bus session inside the X one: services it starts for the browser find the display.
setsid xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
  dbus-run-session -- "$0" --under-x "$WORK" &
XPID=$!
wait "$XPID" || die "the launches failed"
XPID=""
LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)

echo "Date: $(date -u '+%Y-%m-%d %H:%M UTC'); commit $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo '?')"
echo "Machine: $(nproc) CPUs, $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1), Linux $(uname -r); load average $LOAD_BEFORE before, $LOAD_AFTER after"
echo "App build: $(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$BUILD_DIR/CMakeCache.txt"); browser: $(dpkg-query -W -f='epiphany-browser ${Version}' epiphany-browser 2>/dev/null), WebKitGTK $(dpkg-query -W -f='${Version}' libwebkit2gtk-4.1-0 2>/dev/null); Xvfb 1280x800, $RUNS launches of each, interleaved"
echo
python3 - "$WORK/results.txt" <<'EOF'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    kind, run, *fields = line.split()
    rec = dict(f.split("=") for f in fields)
    rows.setdefault(kind, []).append({k: float(v) for k, v in rec.items()})
names = {"app-offline": "app, backend down → offline page",
         "app": "app, backend up → start page",
         "browser": "GNOME Web → start page"}
def med(xs):
    return statistics.median(xs) if xs else float("nan")
print("| launch | painted, median ms | min ms | max ms | failed | RSS MiB (all processes) | PSS MiB | processes |")
print("|---|---:|---:|---:|---:|---:|---:|---:|")
for k in ("app-offline", "app", "browser"):
    rs = rows.get(k, [])
    ok = [r for r in rs if r["painted_ms"] >= 0]
    t = [r["painted_ms"] for r in ok]
    print(f"| {names[k]} | {med(t):.0f} | {min(t, default=float('nan')):.0f} | "
          f"{max(t, default=float('nan')):.0f} | {len(rs) - len(ok)} | "
          f"{med([r['rss_kb'] for r in ok]) / 1024:.0f} | {med([r['pss_kb'] for r in ok]) / 1024:.0f} | "
          f"{med([r['processes'] for r in ok]):.0f} |")
a = [r["painted_ms"] for r in rows.get("app", []) if r["painted_ms"] >= 0]
o = [r["painted_ms"] for r in rows.get("app-offline", []) if r["painted_ms"] >= 0]
b = [r["painted_ms"] for r in rows.get("browser", []) if r["painted_ms"] >= 0]
ma = [r["pss_kb"] for r in rows.get("app", []) if r["painted_ms"] >= 0]
mb = [r["pss_kb"] for r in rows.get("browser", []) if r["painted_ms"] >= 0]
print()
print("| goal | measured | verdict |")
print("|---|---:|---|")
if a and b:
    r = med(a) / med(b)
    print(f"| start page: app no slower than GNOME Web (ratio of medians ≤ 1.0) | {r:.2f} | {'met' if r <= 1.0 else '**not met**'} |")
if o and b:
    r = med(o) / med(b)
    print(f"| offline page against GNOME Web's start page (ratio of medians) | {r:.2f} | {'met' if r <= 1.0 else '**not met**'} |")
if ma and mb:
    print(f"| memory idle on the start page, app/GNOME Web (PSS) | {med(ma) / med(mb):.2f} | (no goal) |")
EOF
