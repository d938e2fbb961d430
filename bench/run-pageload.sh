#!/usr/bin/env bash
# The page load users feel: the app against a plain browser of the same engine
# (WebKitGTK's MiniBrowser opening the service directly), side by side in one run.
#
#   bench/run-pageload.sh                        # 5 rounds, 15 ms each way, no rate cap
#   bench/run-pageload.sh --rate 20mbit          # also squeeze the link to 20 Mbit/s
#   bench/run-pageload.sh --rounds 7 --delay 25  # more rounds, 50 ms round trip
#   bench/run-pageload.sh --cpus 0,1 --busy 1    # both programs on 2 CPUs, one kept busy
#
# Options: --rounds N (5), --delay MS one-way (15), --rate RATE (none; e.g. 20mbit),
# --app-window WxH (1024x755: the app's window remembered at that size, which under its
# 25-px menu bar leaves the page the 1024x730 that MiniBrowser's default window gives it;
# the report prints both page areas) or own (the app's own default, a 1280x820 page),
# --cpus LIST (both programs and their WebKit processes held to those CPUs, as taskset -c
# takes them; the service stays outside), --busy N (N processes spinning on the last N CPUs
# of --cpus while the launches run: a machine already doing something else),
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
BENCH_NAME=pageload
# The service, the namespaces, X: shared with the other whole-system benchmarks.
source "$ROOT/bench/lib/service.sh"

# ---- inside X (and both namespaces): the launches --------------------------------------

if [[ ${1:-} == --under-x ]]; then
  WORK=$2
  source "$WORK/settings"
  : >"$WORK/results.jsonl"
  bench_x_environment
  launch() {  # round target profile reports first|second
    local round=$1 target=$2 p=$3 reports=$4 launch=$5
    bench_prepare_profile "$p" "$target"
    bench_target_command "$target"
    [[ -z $CPUS ]] || TARGET_CMD=(taskset -c "$CPUS" "${TARGET_CMD[@]}")
    local line
    line=$(bench_in_profile "$p" python3 "$HERE/launch.py" --log "$WORK/access.log" --plan "$WORK/plan.txt" \
      --reports "$reports" --timeout "$LAUNCH_TIMEOUT" --output "$p/output.log" \
      ${PSS_AFTER:+--pss-after "$PSS_AFTER"} \
      --label "$target round $round" -- "${TARGET_CMD[@]}" 2>>"$WORK/launch-stderr.log") || true
    [[ -n $line ]] || line='{"status": "no result"}'
    printf '{"round": %d, "target": "%s", "launch": "%s", "result": %s}\n' \
      "$round" "$target" "$launch" "$line" >>"$WORK/results.jsonl"
    log "round $round $target $launch launch: $(python3 -c 'import json, sys
r = json.loads(sys.argv[1])
print(r["status"], " ".join("%s %.0f ms" % (k, r[k]["done_ms"]) for k in ("load", "reload") if k in r))' "$line" 2>/dev/null || echo "$line")"
  }
  if [[ -n $CPUS ]]; then
    read -r -a held <<<"${CPUS//,/ }"
    for ((i = ${#held[@]} - BUSY; i < ${#held[@]}; i++)); do
      taskset -c "${held[i]}" sh -c 'while :; do :; done' &
    done
    trap 'kill $(jobs -p) 2>/dev/null || true' EXIT
  fi
  # Untimed: fills the registry above and brings both programs' files into memory.
  for t in $TARGETS; do launch 0 "$t" "$WORK/profiles/warm-up-$t" 1 first; done
  mv "$WORK/results.jsonl" "$WORK/warm-up.jsonl"
  for ((round = 1; round <= ROUNDS; round++)); do
    read -r -a targets <<<"$TARGETS"
    bench_order "$round" "${targets[@]}"
    # First launches of both, then second launches of both: each case is measured next
    # to its comparator.
    for t in "${ORDER[@]}"; do launch "$round" "$t" "$WORK/profiles/$t-$round" "$FIRST_REPORTS" first; done
    for t in "${ORDER[@]}"; do launch "$round" "$t" "$WORK/profiles/$t-$round" 1 second; done
  done
  exit 0
fi

# ---- inside the private namespaces: network, trust, service, relay, X ------------------

if [[ ${1:-} == --inside ]]; then
  WORK=$2
  source "$WORK/settings"
  bench_private_network
  bench_start_nginx
  bench_start_relay "$DELAY" "$RATE"
  bench_check_service
  : >"$WORK/access.log"

  bench_under_x
  kill -TERM "$NGINX_PID" "$RELAY_PID" 2>/dev/null || true
  wait || true
  exit 0
fi

# ---- set-up, outside ----------------------------------------------------------------------

ROUNDS=5 DELAY=15 RATE="" CPUS="" BUSY=0 LAUNCH_TIMEOUT=90 KEEP=0 TARGETS="app browser" APP_WINDOW=1024x755 PSS_AFTER="" ALT_APP=""
BUILD_DIR="$ROOT/build-pageload"
while (($#)); do
  case $1 in
    --rounds) ROUNDS=$2; shift 2 ;;
    --delay) DELAY=$2; shift 2 ;;
    --rate) RATE=$2; shift 2 ;;
    --cpus) CPUS=$2; shift 2 ;;
    --busy) BUSY=$2; shift 2 ;;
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
[[ -z $CPUS || $CPUS =~ ^[0-9]+(,[0-9]+)*$ ]] || die "--cpus wants a list such as 0,1"
[[ $BUSY =~ ^[0-9]+$ ]] || die "--busy wants a number"
((BUSY == 0)) || [[ -n $CPUS ]] || die "--busy goes with --cpus"
(( $(tr ',' '\n' <<<"${CPUS:-}" | grep -c .) > BUSY || BUSY == 0 )) || die "--busy must leave one CPU of --cpus free"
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

bench_install_deps
[[ $TARGETS != *app* ]] || bench_build_app "$BUILD_DIR"
bench_make_work

# A copy, so a rebuild meanwhile cannot change the app between launches.
[[ $TARGETS != *app* ]] || cp "$BUILD_DIR/bin/vestrel" "$WORK/vestrel"
[[ -z $ALT_APP ]] || cp "$ALT_APP" "$WORK/vestrel-alt"
python3 "$HERE/gen-site.py" "$WORK/www"
chmod -R a+rX "$WORK/www"

bench_make_certs
bench_write_nginx_conf <<'EOF'
    location = / { add_header Cache-Control "no-cache"; try_files /index.html =404; }
    location = /index.html { add_header Cache-Control "no-cache"; }
    location ~ "\.[0-9a-f]{8}\.(js|css|png)$" {
      add_header Cache-Control "public, max-age=31536000, immutable";
    }
    location /assets/ { add_header Cache-Control "no-cache"; }
    location /media/ { add_header Cache-Control "no-cache"; }
    location /api/ { add_header Cache-Control "private, no-cache"; }
    location = /favicon.ico { add_header Cache-Control "public, max-age=86400"; }
EOF
{
  printf 'ROUNDS=%q\nDELAY=%q\nRATE=%q\nLAUNCH_TIMEOUT=%q\nTARGETS=%q\nAPP_WINDOW=%q\n' "$ROUNDS" \
    "$DELAY" "$RATE" "$LAUNCH_TIMEOUT" "$TARGETS" "$APP_WINDOW"
  printf 'PSS_AFTER=%q\nFIRST_REPORTS=%q\n' "$PSS_AFTER" "$FIRST_REPORTS"
  printf 'CPUS=%q\nBUSY=%q\n' "$CPUS" "$BUSY"
  printf 'HERE=%q\n' "$HERE"
} >"$WORK/settings"

LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
STARTED=$(date -u '+%Y-%m-%d %H:%M')
# Bounded: every launch has its own limit; this one covers set-up and the slowest case.
HOLD=${PSS_AFTER%.*}
LIMIT=$((ROUNDS * 6 * (LAUNCH_TIMEOUT + 15 + ${HOLD:-0}) + 120))
bench_run_inside "$LIMIT"
LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)

bench_print_machine "$LOAD_BEFORE" "$LOAD_AFTER" "$STARTED"
[[ -z $CPUS ]] || echo "Both programs held to CPUs $CPUS, $BUSY of them kept busy"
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
