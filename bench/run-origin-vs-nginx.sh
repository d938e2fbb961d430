#!/usr/bin/env bash
# The local origin (vestrel-origin) against nginx as a reverse proxy doing the same
# rewriting, both in front of one loopback backend (nginx serving static files), measured
# with wrk side by side: targets interleaved within each round, so a busy moment on this
# shared machine hits all of them alike. Prints the tables and the goal verdicts.
#
#   bench/run-origin-vs-nginx.sh                 # full run, about 9 minutes
#   ROUNDS=1 DURATION=3 bench/run-origin-vs-nginx.sh   # a quick look
#   PROFILE=1 bench/run-origin-vs-nginx.sh       # also perf profiles of both proxies
#   PROFILE=1 PROFILE_SIZE=1m ...                # profiles of the 1 MB answer instead
#
# Knobs (environment): ROUNDS (3), DURATION seconds per wrk run (10), CONNS ("16 64"),
# SIZES ("1k 1m"), BUILD_DIR (build-bench, an optimised build of its own so the shared
# build/ is left alone), PROFILE (0), KEEP (0: keep the scratch directory),
# ALT_ORIGIN (a second vestrel-origin binary, e.g. from a tree with a change under test,
# measured side by side as one more target "origin-alt").
# Everything listens on 127.0.0.1 only; every process started here is stopped on exit.

set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
HERE="$ROOT/bench/origin-vs-nginx"
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-10}
CONNS=${CONNS:-"16 64"}
SIZES=${SIZES:-"1k 1m"}
BUILD_DIR=${BUILD_DIR:-"$ROOT/build-bench"}
PROFILE=${PROFILE:-0}
PROFILE_SIZE=${PROFILE_SIZE:-1k}
KEEP=${KEEP:-0}
THREADS=2
CLK_TCK=$(getconf CLK_TCK)
# The cookie the backend hands out at sign-in; nginx sends it as a fixed header, the
# origin sends it from its jar.
SESSION_COOKIE="sid=7f3c9a1e5b2d4c6f8a0b1c2d3e4f5a6b"

log() { printf '%s\n' "$*" >&2; }
die() { log "run-origin-vs-nginx: $*"; exit 1; }

# ---- tools ------------------------------------------------------------------------------

need_pkgs=()
command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || need_pkgs+=(nginx-light)
command -v wrk >/dev/null || need_pkgs+=(wrk)
command -v curl >/dev/null || need_pkgs+=(curl)
command -v python3 >/dev/null || need_pkgs+=(python3)
if ((${#need_pkgs[@]})); then
  log "installing ${need_pkgs[*]}"
  SUDO=""; [[ $(id -u) -eq 0 ]] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need_pkgs[@]}" >/dev/null
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

log "building vestrel-origin in $BUILD_DIR"
if [[ ! -f "$BUILD_DIR/build.ninja" ]]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVESTREL_BUILD_TESTS=OFF -DVESTREL_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$BUILD_DIR" --target vestrel-origin >/dev/null
ORIGIN_BIN="$BUILD_DIR/bin/vestrel-origin"
[[ -x "$ORIGIN_BIN" ]] || die "no $ORIGIN_BIN after the build"
ALT_ORIGIN=${ALT_ORIGIN:-}
[[ -z $ALT_ORIGIN || -x $ALT_ORIGIN ]] || die "ALT_ORIGIN=$ALT_ORIGIN is not an executable"

# ---- scratch space and cleanup ----------------------------------------------------------

WORK=$(mktemp -d /tmp/vestrel-bench-origin.XXXXXX)
# nginx workers drop to an unprivileged user when started as root; they must read here.
chmod 755 "$WORK"
PIDS=()
cleanup() {
  local pid
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
    pid=${PIDS[i]}
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [[ $KEEP == 1 ]]; then log "scratch kept in $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_http() {  # url
  for _ in $(seq 100); do
    curl -s -o /dev/null "$1" && return 0
    sleep 0.1
  done
  die "nothing answers at $1"
}

# ---- the backend: static files, plus a sign-in that sets a cookie and an echo ----------

BPORT=$(free_port)
BACKEND="http://127.0.0.1:$BPORT"
mkdir -p "$WORK/backend/www" "$WORK/backend/tmp"
chmod -R 777 "$WORK/backend/tmp"
head -c 1024 /dev/urandom | base64 -w0 | head -c 1024 >"$WORK/backend/www/1k.json"
head -c $((1 << 20)) /dev/urandom >"$WORK/backend/www/1m.bin"
truncate -s 1G "$WORK/backend/www/1g.bin"  # sparse: costs no disk
chmod -R a+rX "$WORK/backend/www"

# Settings shared by all three nginx instances. keepalive_requests is raised because
# nginx's default (1000) would make it reconnect where the origin keeps the connection;
# the point is to compare forwarding, not connection set-up.
common_http() {
  cat <<EOF
  access_log off;
  keepalive_requests 1000000;
  keepalive_timeout 75s;
  client_body_temp_path $1/tmp/body;
  proxy_temp_path $1/tmp/proxy;
  fastcgi_temp_path $1/tmp/fastcgi;
  uwsgi_temp_path $1/tmp/uwsgi;
  scgi_temp_path $1/tmp/scgi;
  types { application/json json; application/octet-stream bin; text/html html; }
  default_type application/octet-stream;
EOF
}

cat >"$WORK/backend/nginx.conf" <<EOF
worker_processes auto;
daemon off;
pid $WORK/backend/nginx.pid;
events { worker_connections 4096; }
http {
$(common_http "$WORK/backend")
  sendfile on;
  tcp_nopush on;
  server {
    listen 127.0.0.1:$BPORT;
    root $WORK/backend/www;
    location = /login {
      add_header Set-Cookie "$SESSION_COOKIE; Path=/; Max-Age=864000; HttpOnly" always;
      return 302 $BACKEND/lessons;
    }
    location = /echo {
      default_type text/plain;
      return 200 "host=\$http_host origin=\$http_origin referer=\$http_referer cookie=\$http_cookie xff=\$http_x_forwarded_for xrealip=\$http_x_real_ip shell=\$http_x_vestrel_shell ae=\$http_accept_encoding\n";
    }
  }
}
EOF

start_nginx() {  # dir
  "$NGINX" -e "$1/error.log" -p "$1" -c "$1/nginx.conf" &
  PIDS+=($!)
}

start_nginx "$WORK/backend"
BACKEND_MASTER=${PIDS[-1]}
wait_http "$BACKEND/1k.json"

# ---- nginx as the reverse proxy, rewriting as the origin does -----------------------------

NPORT=$(free_port)
mkdir -p "$WORK/nginx/tmp"
chmod -R 777 "$WORK/nginx/tmp"
cat >"$WORK/nginx/nginx.conf" <<EOF
worker_processes auto;
daemon off;
pid $WORK/nginx/nginx.pid;
events { worker_connections 4096; }
http {
$(common_http "$WORK/nginx")
  upstream backend {
    server 127.0.0.1:$BPORT;
    keepalive 128;
    keepalive_requests 1000000;
  }
  # Origin becomes the backend's only when the client sent one.
  map \$http_origin \$up_origin {
    ""      "";
    default "$BACKEND";
  }
  # Referer keeps its path and query on the backend's origin; an unparsable one becomes "/".
  map \$http_referer \$up_referer {
    ""                                                        "";
    "~^(?:[a-zA-Z][a-zA-Z0-9+.-]*:)?//[^/?#]*(?<rp>/[^?#]*)(?<rq>\?[^#]+)?" "$BACKEND\$rp\$rq";
    "~^(?:[a-zA-Z][a-zA-Z0-9+.-]*:)?//[^/?#]*(?<rq2>\?[^#]+)?"               "$BACKEND/\$rq2";
    default                                                   "$BACKEND/";
  }
  proxy_http_version 1.1;
  proxy_set_header Connection "";
  proxy_set_header Host 127.0.0.1:$BPORT;
  proxy_set_header Origin \$up_origin;
  proxy_set_header Referer \$up_referer;
  proxy_set_header X-Forwarded-For "";
  proxy_set_header X-Forwarded-Host "";
  proxy_set_header X-Forwarded-Proto "";
  proxy_set_header X-Real-Ip "";
  proxy_set_header Forwarded "";
  proxy_set_header X-Vestrel-Shell perch;
  proxy_set_header Cookie "$SESSION_COOKIE";
  proxy_hide_header Set-Cookie;
  proxy_redirect $BACKEND/ /;
  proxy_redirect $BACKEND /;
  # Otherwise nginx puts its own scheme, host and port back in front of the local path.
  absolute_redirect off;
  server {
    listen 127.0.0.1:$NPORT;
    location / {
      proxy_pass http://backend;
    }
    # Large bodies: the streaming configuration the goal names.
    location ~ \.bin\$ {
      proxy_pass http://backend;
      proxy_buffering off;
      proxy_buffer_size 64k;
      proxy_buffers 8 64k;
    }
  }
}
EOF
start_nginx "$WORK/nginx"
NGINX_MASTER=${PIDS[-1]}
wait_http "http://127.0.0.1:$NPORT/1k.json"

# ---- the local origin, with a jar in a session file --------------------------------------

start_origin() {  # name binary: sets STARTED_PORT and STARTED_PID
  local dir="$WORK/$1"
  mkdir -p "$dir"
  # TMPDIR: the diagnostic log (one line per request) goes to the scratch directory.
  TMPDIR="$dir" "$2" --backend "$BACKEND" --listen 127.0.0.1:0 --assume-up \
    --session "$dir/session.json" >"$dir/stdout" 2>"$dir/stderr" &
  PIDS+=($!)
  for _ in $(seq 100); do
    grep -q '^listening on ' "$dir/stdout" && break
    kill -0 "${PIDS[-1]}" 2>/dev/null || die "$2 exited: $(cat "$dir/stderr")"
    sleep 0.1
  done
  STARTED_PID=${PIDS[-1]}
  STARTED_PORT=$(sed -n 's|^listening on http://127.0.0.1:\([0-9]*\).*|\1|p' "$dir/stdout")
  [[ -n $STARTED_PORT ]] || die "$2 did not say where it listens"
}

start_origin origin "$ORIGIN_BIN"
OPORT=$STARTED_PORT ORIGIN_PID=$STARTED_PID
TARGETS="direct nginx origin"
if [[ -n $ALT_ORIGIN ]]; then
  start_origin origin-alt "$ALT_ORIGIN"
  APORT=$STARTED_PORT ALT_PID=$STARTED_PID
  TARGETS="$TARGETS origin-alt"
fi

declare -A URL=([direct]="http://127.0.0.1:$BPORT" [nginx]="http://127.0.0.1:$NPORT"
  [origin]="http://127.0.0.1:$OPORT" [origin-alt]="http://127.0.0.1:${APORT:-0}")

# ---- the two proxies must do the same work: compare what the backend sees ---------------

# Signing in through each proxy: the cookie must vanish and the redirect come back local.
for t in ${TARGETS#direct }; do
  head=$(curl -s -D - -o /dev/null "${URL[$t]}/login")
  if grep -qi '^set-cookie' <<<"$head"; then die "$t passed Set-Cookie on"; fi
  grep -qi '^location: /lessons' <<<"$head" || die "$t did not rewrite Location: $head"
done
for t in ${TARGETS#direct nginx }; do
  grep -q "${SESSION_COOKIE#sid=}" "$WORK/$t/session.json" || die "$t's jar did not keep the cookie"
done

echo_through() {  # target
  curl -s "${URL[$1]}/echo" -H 'Accept-Encoding: gzip, deflate' -H 'Origin: http://127.0.0.1:25000' \
    -H 'Referer: http://127.0.0.1:25000/lessons/today?tab=2' -H 'Cookie: webview_only=x' \
    -H 'X-Forwarded-For: 10.1.2.3' -H 'X-Real-Ip: 10.1.2.3'
}
seen_nginx=$(echo_through nginx)
log "backend sees via nginx:  $seen_nginx"
for t in ${TARGETS#direct nginx }; do
  seen=$(echo_through "$t")
  log "backend sees via $t: $seen"
  [[ "$seen_nginx" == "$seen" ]] || die "nginx and $t rewrite differently (see above)"
done

# ---- measuring helpers ------------------------------------------------------------------

pids_of() {  # target: the serving process(es), whose CPU is charged to the target
  case $1 in
    direct) echo "$BACKEND_MASTER" $(pgrep -P "$BACKEND_MASTER") ;;
    nginx) echo "$NGINX_MASTER" $(pgrep -P "$NGINX_MASTER") ;;
    origin) echo "$ORIGIN_PID" ;;
    origin-alt) echo "$ALT_PID" ;;
  esac
}

cpu_ticks() {  # pids...: utime+stime, threads included, in clock ticks
  local total=0 p stat
  for p in "$@"; do
    stat=$(cat "/proc/$p/stat" 2>/dev/null) || continue
    stat=${stat##*) }  # the command name may hold spaces
    read -r -a f <<<"$stat"
    total=$((total + f[11] + f[12]))
  done
  echo "$total"
}

rss_kb() {  # pids...
  local total=0 p kb
  for p in "$@"; do
    kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)
    total=$((total + ${kb:-0}))
  done
  echo "$total"
}

mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

path_of() { case $1 in 1k) echo /1k.json ;; 1m) echo /1m.bin ;; esac; }

RAW="$WORK/raw.tsv"
printf 'round\tsize\tconns\ttarget\trequests\tduration_us\tbytes\tp50_us\tp99_us\tcpu_ticks\terrors\n' >"$RAW"

run_wrk() {  # round size conns target duration
  local round=$1 size=$2 conns=$3 target=$4 dur=$5 pids before after out line
  pids=$(pids_of "$target")
  before=$(cpu_ticks $pids)
  out=$(wrk -t"$THREADS" -c"$conns" -d"${dur}s" --timeout 10s -s "$HERE/client.lua" \
    "${URL[$target]}$(path_of "$size")")
  after=$(cpu_ticks $pids)
  line=$(grep '^RESULT ' <<<"$out") || die "no result from wrk: $out"
  # shellcheck disable=SC2086
  local requests duration_us bytes p50_us p99_us err_connect err_read err_write err_status err_timeout
  eval "$(sed 's/^RESULT //' <<<"$line" | tr ' ' '\n' | sed 's/^/local /')"
  local errors=$((err_connect + err_read + err_write + err_status + err_timeout))
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$round" "$size" "$conns" "$target" \
    "$requests" "$duration_us" "$bytes" "$p50_us" "$p99_us" "$((after - before))" "$errors" >>"$RAW"
  log "$(printf 'round %s %-3s c=%-3s %-7s %9.0f req/s  errors %s' "$round" "$size" "$conns" \
    "$target" "$(python3 -c "print($requests/($duration_us/1e6))")" "$errors")"
}

# ---- resident memory while a 1 GB body streams through --------------------------------

stream_1g() {  # target: prints "before_kb peak_kb after_kb seconds"
  local pids before peak now start end
  pids=$(pids_of "$1")
  for _ in 1 2 3; do curl -s -o /dev/null "${URL[$1]}/1k.json"; done
  before=$(rss_kb $pids)
  peak=$before
  start=$(date +%s.%N)
  curl -s -o /dev/null -H 'Accept-Encoding: gzip, deflate' "${URL[$1]}/1g.bin" &
  local curl_pid=$!
  while kill -0 "$curl_pid" 2>/dev/null; do
    now=$(rss_kb $pids)
    ((now > peak)) && peak=$now
    sleep 0.05
  done
  wait "$curl_pid" || die "the 1 GB download through $1 failed"
  end=$(date +%s.%N)
  echo "$before $peak $(rss_kb $pids) $(python3 -c "print(f'{$end-$start:.1f}')")"
}

# Measured first, on fresh processes, so the wrk runs' connection threads are not in it.
log "streaming 1 GB through each proxy"
declare -A MEM
for t in ${TARGETS#direct }; do MEM[$t]=$(stream_1g "$t"); done

# ---- the rounds -------------------------------------------------------------------------

LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
log "warming up"
for t in $TARGETS; do
  wrk -t"$THREADS" -c16 -d2s -s "$HERE/client.lua" "${URL[$t]}/1k.json" >/dev/null
done

read -r -a targets <<<"$TARGETS"
for ((round = 1; round <= ROUNDS; round++)); do
  # Rotated each round, so no target always runs right after the same one.
  k=$(((round - 1) % ${#targets[@]}))
  order="${targets[*]:k} ${targets[*]:0:k}"
  for size in $SIZES; do
    for conns in $CONNS; do
      for target in $order; do
        run_wrk "$round" "$size" "$conns" "$target" "$DURATION"
      done
    done
  done
done
LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)

# ---- optional profiles: where each proxy's time goes at PROFILE_SIZE, 16 connections ------

PROFILE_NOTE=""
if [[ $PROFILE == 1 ]]; then
  PROFILE_DIR="$BUILD_DIR/bench-results"
  mkdir -p "$PROFILE_DIR"
  for t in origin nginx; do
    pids=$(pids_of "$t" | tr ' ' ',')
    wrk -t"$THREADS" -c16 -d12s -s "$HERE/client.lua" "${URL[$t]}$(path_of "$PROFILE_SIZE")" >/dev/null &
    wrk_pid=$!
    sleep 2
    perf record -q -F 499 --call-graph dwarf,16384 -p "$pids" -o "$WORK/perf-$t.data" \
      -- sleep 6 >/dev/null 2>&1 || log "perf record failed for $t"
    wait "$wrk_pid"
    perf report -i "$WORK/perf-$t.data" --stdio --no-children --sort dso,symbol -g none \
      --percent-limit 0.7 2>/dev/null | grep -v '^#' | grep -v '^$' | sed 's/ *$//' \
      >"$PROFILE_DIR/perf-$t-$PROFILE_SIZE-symbols.txt" || true
  done
  perf script -i "$WORK/perf-origin.data" -F comm,tid,ip,sym,dso 2>/dev/null |
    python3 "$HERE/perf-breakdown.py" >"$PROFILE_DIR/perf-origin-$PROFILE_SIZE-stages.md" || true
  PROFILE_NOTE="Profiles ($PROFILE_SIZE, 16 connections): $PROFILE_DIR/perf-origin-$PROFILE_SIZE-stages.md, perf-{origin,nginx}-$PROFILE_SIZE-symbols.txt"
fi

# ---- report -------------------------------------------------------------------------------

REPORT=$(
  echo "Date: $(date -u '+%Y-%m-%d %H:%M UTC'); commit $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo '?')$(git -C "$ROOT" diff --quiet HEAD -- platform apps tools 2>/dev/null || echo ' (with uncommitted changes)')"
  echo "Machine: $(nproc) CPUs, $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1), $(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo), Linux $(uname -r)"
  echo "Load average (1/5/15 min): $LOAD_BEFORE before the rounds, $LOAD_AFTER after"
  echo "Build: $(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$BUILD_DIR/CMakeCache.txt") ($BUILD_DIR); $("$NGINX" -v 2>&1 | sed 's|.*/||'); $(wrk -v 2>&1 | head -1 | cut -d' ' -f1-2)"
  echo "wrk -t$THREADS, ${DURATION} s per run, $ROUNDS rounds, targets interleaved"
  echo
  python3 "$HERE/summarize.py" "$RAW" "$CLK_TCK"
  echo
  echo "1 GB streamed body, resident memory of the proxy (all its processes):"
  echo
  echo "| proxy | before MiB | peak MiB | after MiB | growth MiB | seconds | goal (< 16 MiB) |"
  echo "|---|---:|---:|---:|---:|---:|---|"
  for t in ${TARGETS#direct }; do
    read -r b p a secs <<<"${MEM[$t]}"
    g=$((p - b))
    verdict="-"
    if [[ $t == origin* ]]; then
      if ((g < 16384)); then verdict=met; else verdict="**not met**"; fi
    fi
    printf '| %s | %s | %s | %s | %s | %s | %s |\n' "$t" "$(mib "$b")" "$(mib "$p")" "$(mib "$a")" \
      "$(mib "$g")" "$secs" "$verdict"
  done
  if [[ -n $PROFILE_NOTE ]]; then echo; echo "$PROFILE_NOTE"; fi
)
mkdir -p "$BUILD_DIR/bench-results"
stamp=$(date -u +%Y%m%dT%H%M%SZ)
cp "$RAW" "$BUILD_DIR/bench-results/origin-vs-nginx-$stamp.tsv"
printf '%s\n' "$REPORT" >"$BUILD_DIR/bench-results/origin-vs-nginx-$stamp.md"
printf '%s\n' "$REPORT"
log "raw rows and this report: $BUILD_DIR/bench-results/origin-vs-nginx-$stamp.{tsv,md}"
