# shellcheck shell=bash
# The whole-system benchmarks' service and its surroundings, sourced by bench/run-pageload.sh
# and bench/run-media-upload.sh so that both measure against the same thing: nginx with
# TLS 1.3 + HTTP/2 as https://vestrel.bench behind the delay relay (bench/pageload/relay.py),
# a CA made for the run and trusted only inside a private mount namespace, everything inside
# private network, mount and PID namespaces (nothing leaves the machine, nothing outlives the
# run), and one Xvfb with a D-Bus session for both targets.
#
# A script that sources this re-enters itself three times: "$0" outside (set-up), then
# "$0 --inside WORK" in the namespaces, then "$0 --under-x WORK" under X. Before sourcing it
# sets ROOT (the source tree) and BENCH_NAME (for messages and the scratch folder's name).

SERVICE_HOST=vestrel.bench
NGINX_PORT=8443
MINIBROWSER=/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser
BENCH_LIB=$ROOT/bench/pageload

log() { printf '%s\n' "$*" >&2; }
die() { log "run-$BENCH_NAME: $*"; exit 1; }

# ---- outside ----------------------------------------------------------------------------------

# The build's packages, and nginx, MiniBrowser, openssl, curl, iproute2 (the "bench:" line
# of scripts/debian-packages.txt).
bench_install_deps() {
  [[ $(id -u) -eq 0 ]] || die "needs root for the private network and mount namespaces"
  "$ROOT/scripts/install-deps.sh" --bench >&2
  [[ -x $MINIBROWSER ]] || die "no $MINIBROWSER (package libwebkit2gtk-4.1-0)"
}

bench_build_app() {  # BUILD_DIR
  local dir=$1
  log "building the app for https://$SERVICE_HOST in $dir"
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVESTREL_BUILD_TESTS=OFF -DVESTREL_BUILD_BENCH=OFF -DBACKEND_URL="https://$SERVICE_HOST" >/dev/null
  cmake --build "$dir" --target vestrel -j 2 >/dev/null
  [[ -x $dir/bin/vestrel ]] || die "no $dir/bin/vestrel after the build"
}

# Makes WORK (the scratch folder) and the trap that removes it, and stops the namespace's
# processes if the run is cut short. KEEP=1 keeps it.
bench_make_work() {
  WORK=$(mktemp -d "/tmp/vestrel-bench-$BENCH_NAME.XXXXXX")
  # nginx's worker runs unprivileged and must read the site and the plan file.
  chmod 755 "$WORK"
  NSPID=""
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
  mkdir -p "$WORK/etc" "$WORK/tls" "$WORK/tmp" "$WORK/profiles"
}

bench_cleanup() {
  if [[ -n $NSPID ]]; then
    # Killing unshare kills the namespace's first process (--kill-child), and with it the
    # kernel ends every process inside the PID namespace.
    local child
    for child in $(pgrep -P "$NSPID"); do kill -KILL "$child" 2>/dev/null || true; done
    kill -TERM "$NSPID" 2>/dev/null || true
    wait "$NSPID" 2>/dev/null || true
  fi
  if [[ ${KEEP:-0} == 1 ]]; then log "scratch kept in $WORK"; else rm -rf "$WORK"; fi
}

# The CA and the service's certificate (ECDSA P-256, as most services use today).
bench_make_certs() {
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
}

# $WORK/nginx.conf: the service at https://$SERVICE_HOST with the site in $WORK/www, /health,
# the page's report at /__bench/done (answered with $WORK/plan.txt), and the caller's own
# locations (standard input) inside the server block; HTTP_EXTRA (the first argument)
# goes into the http block (another server, say).
bench_write_nginx_conf() {  # [HTTP_EXTRA] <LOCATIONS
  local locations extra=${1:-}
  locations=$(cat)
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
$extra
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
$locations
  }
}
EOF
  echo stay >"$WORK/plan.txt"
  chmod 644 "$WORK/plan.txt"
}

# Runs "$0 --inside WORK" in the private namespaces, bounded by LIMIT seconds.
bench_run_inside() {  # LIMIT
  timeout --kill-after=10 "$1" \
    unshare --net --mount --pid --fork --mount-proc --kill-child -- "$0" --inside "$WORK" &
  NSPID=$!
  wait "$NSPID" || die "the run inside the namespace failed (see above; --keep keeps $WORK)"
  NSPID=""
}

# The first lines of every report: when, which commit, what machine and how busy.
bench_print_machine() {  # LOAD_BEFORE LOAD_AFTER STARTED
  echo "Date: $3 UTC; commit $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo '?')$(git -C "$ROOT" diff --quiet HEAD -- platform apps 2>/dev/null || echo ' (with uncommitted changes)')"
  echo "Machine: $(nproc) CPUs, $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1), Linux $(uname -r); load average $1 before, $2 after"
}

# ---- inside the namespaces --------------------------------------------------------------------

bench_private_network() {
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
}

bench_start_nginx() {
  local nginx
  nginx=$(command -v nginx || echo /usr/sbin/nginx)
  "$nginx" -e "$WORK/nginx-error.log" -p "$WORK" -c "$WORK/nginx.conf" &
  # shellcheck disable=SC2034  # for the caller, to stop it
  NGINX_PID=$!
}

# The relay in front of nginx on port 443: DELAY ms each way, RATE (empty: no cap).
bench_start_relay() {  # DELAY [RATE]
  local args=(--listen 127.0.0.1:443 --to "127.0.0.1:$NGINX_PORT" --delay-ms "$1")
  [[ -n ${2:-} ]] && args+=(--rate "$2")
  : >"$WORK/relay.log"
  python3 "$BENCH_LIB/relay.py" "${args[@]}" >"$WORK/relay.log" 2>&1 &
  RELAY_PID=$!
  local _
  for _ in $(seq 100); do
    grep -q 'relay ready' "$WORK/relay.log" 2>/dev/null && [[ -s $WORK/nginx.pid ]] && break
    sleep 0.1
  done
}

bench_stop_relay() {
  kill -TERM "$RELAY_PID" 2>/dev/null || true
  wait "$RELAY_PID" 2>/dev/null || true
}

# Through the relay, by name, with the system trust store: what both targets will do.
bench_check_service() {
  local proto
  proto=$(curl -s -o /dev/null -w '%{http_version} %{http_code}' --http2 "https://$SERVICE_HOST/health") ||
    die "the service does not answer at https://$SERVICE_HOST/ ($(cat "$WORK/nginx-error.log" "$WORK/relay.log"))"
  [[ $proto == "2 200" ]] || die "expected HTTP/2 200 from the service, got $proto"
}

# "$0 --under-x WORK ARGS..." under its own Xvfb and D-Bus session.
bench_under_x() {  # ARGS...
  xvfb-run -a -n $((100 + $$ % 800)) -s "-screen 0 1920x1080x24 -nolisten tcp" \
    dbus-run-session -- "$0" --under-x "$WORK" "$@" >&2
}

# ---- under X ----------------------------------------------------------------------------------

# Same environment for both targets; HOME and the XDG folders are set per profile.
bench_x_environment() {
  export WEBKIT_DISABLE_DMABUF_RENDERER=1 WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
  export GDK_BACKEND=x11 NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory
  # GStreamer's plugin registry is the machine's, not the profile's: a fresh profile
  # should not pay for a plugin scan that a real desktop did long ago.
  export GST_REGISTRY="$WORK/gst-registry.bin"
  unset WAYLAND_DISPLAY
}

# Makes the profile's folders; for the app, the window remembered at APP_WINDOW (WxH; empty:
# the app's own default). The same page area for both: a bigger page costs both programs more
# to lay out and paint, so the app starts as if the user had left its window at
# MiniBrowser's size.
bench_prepare_profile() {  # PROFILE TARGET
  local p=$1 target=$2
  mkdir -p "$p/home" "$p/config" "$p/data" "$p/cache" "$p/state" "$p/tmp"
  if [[ $target == app || $target == alt ]] && [[ -n ${APP_WINDOW:-} && ! -e $p/state/ru.vestrel.Desktop/window.json ]]; then
    mkdir -p "$p/state/ru.vestrel.Desktop"
    printf '{"width": %d, "height": %d, "maximised": false, "zoom": 1.0}\n' \
      "${APP_WINDOW%x*}" "${APP_WINDOW#*x}" >"$p/state/ru.vestrel.Desktop/window.json"
  fi
}

# The command that opens the service: the app (a copy in WORK) or MiniBrowser.
# shellcheck disable=SC2034  # TARGET_CMD is for the caller
bench_target_command() {  # TARGET -> TARGET_CMD
  # APP_WRAPPER is a command line of its own ("perf record -g -o FILE --"): split on purpose.
  # shellcheck disable=SC2206
  case $1 in
    app) TARGET_CMD=(${APP_WRAPPER:-} "$WORK/vestrel") ;;
    alt) TARGET_CMD=(${APP_WRAPPER:-} "$WORK/vestrel-alt") ;;
    browser) TARGET_CMD=("$MINIBROWSER" "https://$SERVICE_HOST/") ;;
  esac
}

# Runs COMMAND... with HOME and the XDG folders of PROFILE.
bench_in_profile() {  # PROFILE COMMAND...
  local p=$1
  shift
  HOME="$p/home" XDG_CONFIG_HOME="$p/config" XDG_DATA_HOME="$p/data" \
    XDG_CACHE_HOME="$p/cache" XDG_STATE_HOME="$p/state" TMPDIR="$p/tmp" "$@"
}

# Each round starts one target later than the round before.
bench_order() {  # ROUND TARGETS... -> ORDER
  local round=$1 i
  shift
  local targets=("$@")
  ORDER=()
  for ((i = 0; i < ${#targets[@]}; i++)); do
    ORDER+=("${targets[(i + round - 1) % ${#targets[@]}]}")
  done
}
