#!/usr/bin/env bash
# The page load users feel: the app against a plain browser of the same engine
# (WebKitGTK's MiniBrowser opening the service directly), side by side in one run.
#
#   bench/run-pageload.sh                        # 5 rounds, 15 ms each way, no rate cap
#   bench/run-pageload.sh --rate 20mbit          # also squeeze the link to 20 Mbit/s
#   bench/run-pageload.sh --rounds 7 --delay 25  # more rounds, 50 ms round trip
#
# Options: --rounds N (5), --delay MS one-way (15), --rate RATE (none; e.g. 20mbit),
# --app-window WxH (1024x755: the app's window remembered at that size, which under its
# 25-px menu bar leaves the page the 1024x730 that MiniBrowser's default window gives it;
# the report prints both page areas) or own (the app's own default, a 1280x820 page),
# --launch-timeout S (90), --build-dir DIR (build-pageload), --keep (keep the scratch folder
# and the raw rows), --only app|browser (one target, to try the set-up; no ratios then).
# --memory S (used by bench/run-memory.sh): no reload on the first launch; instead the PSS
# of each process of the tree is read S seconds after each launch's report, and the report
# is the memory one. --alt-app PATH (with --memory only) launches a second build of the app
# beside the first, as a third target "alt", to measure a change side by side.
# APP_WRAPPER="perf record -g -o FILE --" runs the app under a profiler (its times then
# stand alone; they are not comparable with the browser's).
#
# The service: nginx with TLS 1.3 + HTTP/2, gzip and ETags serving a generated page
# (bench/pageload/gen-site.py: about 30 requests, 2.4 MB) as https://vestrel.bench, behind a
# delay relay (bench/pageload/relay.py). Its certificate comes from a CA made for this run,
# trusted only inside a private mount namespace; everything runs in a private network
# namespace (and a PID namespace, so nothing outlives the run), so no packet leaves the
# machine.
#
# Per round, for each target: a launch on a fresh profile (first load, then a reload the
# page itself triggers) and a second launch on the same profile. Times run from process
# start to the page's report that the load event has fired and the four API answers are
# rendered; CPU is user+system of the whole process tree (WebKit's processes included) at
# that report. Requests and bytes are what nginx logged as sent for the case. Launch order
# alternates from round to round. Not a pass/fail test.

set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
HERE="$ROOT/bench/pageload"
SERVICE_HOST=vestrel.bench
NGINX_PORT=8443
MINIBROWSER=/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser

log() { printf '%s\n' "$*" >&2; }
die() { log "run-pageload: $*"; exit 1; }

# ---- inside X (and both namespaces): the launches --------------------------------------

if [[ ${1:-} == --under-x ]]; then
  WORK=$2
  source "$WORK/settings"
  : >"$WORK/results.jsonl"
  # Same environment for both targets; HOME and the XDG folders are set per profile.
  export WEBKIT_DISABLE_DMABUF_RENDERER=1 WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
  export GDK_BACKEND=x11 NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory
  # GStreamer's plugin registry is the machine's, not the profile's: a fresh profile
  # should not pay for a plugin scan that a real desktop did long ago.
  export GST_REGISTRY="$WORK/gst-registry.bin"
  unset WAYLAND_DISPLAY
  launch() {  # round target profile reports first|second
    local round=$1 target=$2 p=$3 reports=$4 launch=$5 cmd
    mkdir -p "$p/home" "$p/config" "$p/data" "$p/cache" "$p/state" "$p/tmp"
    # The same page area for both: a bigger page costs both programs more to lay out and
    # paint, so the app starts as if the user had left its window at MiniBrowser's size.
    if [[ $target == app || $target == alt ]] && [[ -n $APP_WINDOW && ! -e $p/state/ru.vestrel.Desktop/window.json ]]; then
      mkdir -p "$p/state/ru.vestrel.Desktop"
      printf '{"width": %d, "height": %d, "maximised": false, "zoom": 1.0}\n' \
        "${APP_WINDOW%x*}" "${APP_WINDOW#*x}" >"$p/state/ru.vestrel.Desktop/window.json"
    fi
    case $target in
      # shellcheck disable=SC2206
      app) cmd=(${APP_WRAPPER:-} "$WORK/vestrel") ;;
      # shellcheck disable=SC2206
      alt) cmd=(${APP_WRAPPER:-} "$WORK/vestrel-alt") ;;
      browser) cmd=("$MINIBROWSER" "https://$SERVICE_HOST/") ;;
    esac
    local line
    line=$(HOME="$p/home" XDG_CONFIG_HOME="$p/config" XDG_DATA_HOME="$p/data" \
      XDG_CACHE_HOME="$p/cache" XDG_STATE_HOME="$p/state" TMPDIR="$p/tmp" \
      python3 "$HERE/launch.py" --log "$WORK/access.log" --plan "$WORK/plan.txt" \
      --reports "$reports" --timeout "$LAUNCH_TIMEOUT" --output "$p/output.log" \
      ${PSS_AFTER:+--pss-after "$PSS_AFTER"} \
      --label "$target round $round" -- "${cmd[@]}" 2>>"$WORK/launch-stderr.log") || true
    [[ -n $line ]] || line='{"status": "no result"}'
    printf '{"round": %d, "target": "%s", "launch": "%s", "result": %s}\n' \
      "$round" "$target" "$launch" "$line" >>"$WORK/results.jsonl"
    log "round $round $target $launch launch: $(python3 -c 'import json, sys
r = json.loads(sys.argv[1])
print(r["status"], " ".join("%s %.0f ms" % (k, r[k]["done_ms"]) for k in ("load", "reload") if k in r))' "$line" 2>/dev/null || echo "$line")"
  }
  # Untimed: fills the registry above and brings both programs' files into memory.
  for t in $TARGETS; do launch 0 "$t" "$WORK/profiles/warm-up-$t" 1 first; done
  mv "$WORK/results.jsonl" "$WORK/warm-up.jsonl"
  for ((round = 1; round <= ROUNDS; round++)); do
    read -r -a targets <<<"$TARGETS"
    # Each round starts one target later than the round before.
    order=()
    for ((i = 0; i < ${#targets[@]}; i++)); do
      order+=("${targets[(i + round - 1) % ${#targets[@]}]}")
    done
    # First launches of both, then second launches of both: each case is measured next
    # to its comparator.
    for t in "${order[@]}"; do launch "$round" "$t" "$WORK/profiles/$t-$round" "$FIRST_REPORTS" first; done
    for t in "${order[@]}"; do launch "$round" "$t" "$WORK/profiles/$t-$round" 1 second; done
  done
  exit 0
fi

# ---- inside the private namespaces: network, trust, service, relay, X ------------------

if [[ ${1:-} == --inside ]]; then
  WORK=$2
  source "$WORK/settings"
  ip link set lo up
  # GLib's resolver asks getaddrinfo for configured addresses only (AI_ADDRCONFIG), and
  # glibc does not count 127.0.0.1 as one: without a second address the browser cannot
  # even look up the hosts file. A documentation address on lo leads nowhere.
  ip addr add 192.0.2.1/32 dev lo
  printf '127.0.0.1 localhost\n127.0.0.1 %s\n' "$SERVICE_HOST" >"$WORK/etc/hosts"
  printf '# no name server: nothing is looked up outside this machine\noptions attempts:1 timeout:1\n' \
    >"$WORK/etc/resolv.conf"
  mount --bind "$WORK/etc/hosts" /etc/hosts
  mount --bind "$WORK/etc/resolv.conf" /etc/resolv.conf
  mount --bind "$WORK/tls/bundle.crt" /etc/ssl/certs/ca-certificates.crt

  NGINX=$(command -v nginx || echo /usr/sbin/nginx)
  "$NGINX" -e "$WORK/nginx-error.log" -p "$WORK" -c "$WORK/nginx.conf" &
  NGINX_PID=$!
  relay_args=(--listen 127.0.0.1:443 --to "127.0.0.1:$NGINX_PORT" --delay-ms "$DELAY")
  [[ -n $RATE ]] && relay_args+=(--rate "$RATE")
  python3 "$HERE/relay.py" "${relay_args[@]}" >"$WORK/relay.log" 2>&1 &
  RELAY_PID=$!
  for _ in $(seq 100); do
    grep -q 'relay ready' "$WORK/relay.log" 2>/dev/null && [[ -s $WORK/nginx.pid ]] && break
    sleep 0.1
  done
  # Through the relay, by name, with the system trust store: what both targets will do.
  proto=$(curl -s -o /dev/null -w '%{http_version} %{http_code}' --http2 "https://$SERVICE_HOST/health") ||
    die "the service does not answer at https://$SERVICE_HOST/ ($(cat "$WORK/nginx-error.log" "$WORK/relay.log"))"
  [[ $proto == "2 200" ]] || die "expected HTTP/2 200 from the service, got $proto"
  : >"$WORK/access.log"

  xvfb-run -a -n $((100 + $$ % 800)) -s "-screen 0 1920x1080x24 -nolisten tcp" \
    dbus-run-session -- "$0" --under-x "$WORK" >&2
  kill -TERM "$NGINX_PID" "$RELAY_PID" 2>/dev/null || true
  wait || true
  exit 0
fi

# ---- set-up, outside ----------------------------------------------------------------------

ROUNDS=5 DELAY=15 RATE="" LAUNCH_TIMEOUT=90 KEEP=0 TARGETS="app browser" APP_WINDOW=1024x755 PSS_AFTER="" ALT_APP=""
BUILD_DIR="$ROOT/build-pageload"
while (($#)); do
  case $1 in
    --rounds) ROUNDS=$2; shift 2 ;;
    --delay) DELAY=$2; shift 2 ;;
    --rate) RATE=$2; shift 2 ;;
    --launch-timeout) LAUNCH_TIMEOUT=$2; shift 2 ;;
    --build-dir) BUILD_DIR=$2; shift 2 ;;
    --keep) KEEP=1; shift ;;
    --only) TARGETS=$2; shift 2 ;;
    --app-window) APP_WINDOW=$2; shift 2 ;;
    --memory) PSS_AFTER=$2; shift 2 ;;
    --alt-app) ALT_APP=$2; shift 2 ;;
    -h | --help) sed -n '2,/^$/p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown option $1 (see --help)" ;;
  esac
done
[[ $ROUNDS =~ ^[1-9][0-9]*$ ]] || die "--rounds wants a positive number"
[[ $DELAY =~ ^[0-9]+(\.[0-9]+)?$ ]] || die "--delay wants milliseconds"
[[ $APP_WINDOW == own ]] && APP_WINDOW=""
[[ -z $APP_WINDOW || $APP_WINDOW =~ ^[1-9][0-9]*x[1-9][0-9]*$ ]] || die "--app-window wants WIDTHxHEIGHT or own"
[[ -z $PSS_AFTER || $PSS_AFTER =~ ^[0-9]+(\.[0-9]+)?$ ]] || die "--memory wants seconds"
if [[ -n $ALT_APP ]]; then
  [[ -n $PSS_AFTER ]] || die "--alt-app goes with --memory"
  [[ -x $ALT_APP ]] || die "no program at $ALT_APP"
  TARGETS="$TARGETS alt"
fi
# The memory report compares the page settled, not a reload.
FIRST_REPORTS=2; [[ -n $PSS_AFTER ]] && FIRST_REPORTS=1
[[ $(id -u) -eq 0 ]] || die "needs root for the private network and mount namespaces"

# The build's packages, and nginx, MiniBrowser, openssl, curl, iproute2 (the "bench:" line
# of scripts/debian-packages.txt).
"$ROOT/scripts/install-deps.sh" --bench >&2
[[ -x $MINIBROWSER ]] || die "no $MINIBROWSER (package libwebkit2gtk-4.1-0)"

if [[ $TARGETS == *app* ]]; then
  log "building the app for https://$SERVICE_HOST in $BUILD_DIR"
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVESTREL_BUILD_TESTS=OFF -DVESTREL_BUILD_BENCH=OFF -DBACKEND_URL="https://$SERVICE_HOST" >/dev/null
  cmake --build "$BUILD_DIR" --target vestrel -j 2 >/dev/null
  [[ -x $BUILD_DIR/bin/vestrel ]] || die "no $BUILD_DIR/bin/vestrel after the build"
fi

WORK=$(mktemp -d /tmp/vestrel-bench-pageload.XXXXXX)
# nginx's worker runs unprivileged and must read the site and the plan file.
chmod 755 "$WORK"
NSPID=""
cleanup() {
  if [[ -n $NSPID ]]; then
    # Killing unshare kills the namespace's first process (--kill-child), and with it the
    # kernel ends every process inside the PID namespace.
    local child
    for child in $(pgrep -P "$NSPID"); do kill -KILL "$child" 2>/dev/null || true; done
    kill -TERM "$NSPID" 2>/dev/null || true
    wait "$NSPID" 2>/dev/null || true
  fi
  if [[ $KEEP == 1 ]]; then log "scratch kept in $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A copy, so a rebuild meanwhile cannot change the app between launches.
[[ $TARGETS != *app* ]] || cp "$BUILD_DIR/bin/vestrel" "$WORK/vestrel"
[[ -z $ALT_APP ]] || cp "$ALT_APP" "$WORK/vestrel-alt"
mkdir -p "$WORK/etc" "$WORK/tls" "$WORK/tmp" "$WORK/profiles"
python3 "$HERE/gen-site.py" "$WORK/www"
chmod -R a+rX "$WORK/www"

# The CA and the service's certificate (ECDSA P-256, as most services use today).
(
  cd "$WORK/tls"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 7 \
    -subj "/CN=Vestrel benchmark CA" -keyout ca.key -out ca.crt \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$SERVICE_HOST" \
    -keyout server.key -out server.csr
  printf 'subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n' \
    "$SERVICE_HOST" >server.ext
  openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 7 \
    -extfile server.ext -out server.crt
  # The system's CAs stay in the bundle: parsing it is part of what a connection costs.
  cat /etc/ssl/certs/ca-certificates.crt ca.crt >bundle.crt
) >/dev/null 2>&1 || die "could not make the certificates"

cat >"$WORK/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $WORK/nginx.pid;
events { worker_connections 1024; }
http {
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  log_format bench '\$msec \$request_time \$connection \$connection_requests \$server_protocol '
                   '\$ssl_session_reused \$status \$bytes_sent \$request_length "\$request" '
                   '"\$http_cache_control" "\$http_if_none_match"';
  access_log $WORK/access.log bench;
  client_body_temp_path $WORK/tmp/body;
  proxy_temp_path $WORK/tmp/proxy;
  fastcgi_temp_path $WORK/tmp/fastcgi;
  uwsgi_temp_path $WORK/tmp/uwsgi;
  scgi_temp_path $WORK/tmp/scgi;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 65s;
  gzip on;
  gzip_comp_level 5;
  gzip_min_length 256;
  gzip_vary on;
  gzip_types text/css application/javascript application/json image/svg+xml image/x-icon text/plain;
  ssl_protocols TLSv1.3;
  ssl_certificate $WORK/tls/server.crt;
  ssl_certificate_key $WORK/tls/server.key;
  ssl_session_cache shared:bench:1m;
  ssl_session_timeout 1h;
  server {
    listen 127.0.0.1:$NGINX_PORT ssl http2;
    server_name $SERVICE_HOST;
    root $WORK/www;
    etag on;
    location = /health { add_header Cache-Control "no-store" always; return 200 "ok\n"; }
    # The page's report; its answer tells the page whether to reload once.
    location = /__bench/done {
      default_type text/plain;
      add_header Cache-Control "no-store" always;
      alias $WORK/plan.txt;
    }
    location = / { add_header Cache-Control "no-cache"; try_files /index.html =404; }
    location = /index.html { add_header Cache-Control "no-cache"; }
    location ~ "\.[0-9a-f]{8}\.(js|css|png)\$" {
      add_header Cache-Control "public, max-age=31536000, immutable";
    }
    location /assets/ { add_header Cache-Control "no-cache"; }
    location /media/ { add_header Cache-Control "no-cache"; }
    location /api/ { add_header Cache-Control "private, no-cache"; }
    location = /favicon.ico { add_header Cache-Control "public, max-age=86400"; }
  }
}
EOF
echo stay >"$WORK/plan.txt"
chmod 644 "$WORK/plan.txt"
{
  printf 'ROUNDS=%q\nDELAY=%q\nRATE=%q\nLAUNCH_TIMEOUT=%q\nTARGETS=%q\nAPP_WINDOW=%q\n' "$ROUNDS" \
    "$DELAY" "$RATE" "$LAUNCH_TIMEOUT" "$TARGETS" "$APP_WINDOW"
  printf 'PSS_AFTER=%q\nFIRST_REPORTS=%q\n' "$PSS_AFTER" "$FIRST_REPORTS"
  printf 'HERE=%q\n' "$HERE"
} >"$WORK/settings"

LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
STARTED=$(date -u '+%Y-%m-%d %H:%M')
# Bounded: every launch has its own limit; this one covers set-up and the slowest case.
HOLD=${PSS_AFTER%.*}
LIMIT=$((ROUNDS * 6 * (LAUNCH_TIMEOUT + 15 + ${HOLD:-0}) + 120))
timeout --kill-after=10 "$LIMIT" \
  unshare --net --mount --pid --fork --mount-proc --kill-child -- "$0" --inside "$WORK" &
NSPID=$!
wait "$NSPID" || die "the run inside the namespace failed (see above; --keep keeps $WORK)"
NSPID=""
LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)

echo "Date: $STARTED UTC; commit $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo '?')$(git -C "$ROOT" diff --quiet HEAD -- platform apps 2>/dev/null || echo ' (with uncommitted changes)')"
echo "Machine: $(nproc) CPUs, $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1), Linux $(uname -r); load average $LOAD_BEFORE before, $LOAD_AFTER after"
echo "Network: ${DELAY} ms each way (relay), $([[ -n $RATE ]] && echo "$RATE shared link" || echo "no rate cap"); nginx $(nginx -v 2>&1 | sed 's|.*/||'), TLS 1.3, HTTP/2"
echo "App: $(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$BUILD_DIR/CMakeCache.txt" 2>/dev/null) build for https://$SERVICE_HOST; browser: MiniBrowser, WebKitGTK $(dpkg-query -W -f='${Version}' libwebkit2gtk-4.1-0 2>/dev/null); $ROUNDS rounds, order alternating"
echo
if [[ -n $PSS_AFTER ]]; then
  echo "Memory: PSS (/proc/PID/smaps_rollup) of every process of each launch's tree, ${PSS_AFTER} s after its page's report"
  echo
  python3 "$HERE/memory-summary.py" "$WORK/results.jsonl"
else
  python3 "$HERE/summarize.py" "$WORK/results.jsonl"
fi
if [[ $KEEP == 1 ]]; then cp "$WORK/results.jsonl" "$BUILD_DIR/pageload-$(date -u +%Y%m%dT%H%M%SZ).jsonl"; fi
