#!/usr/bin/env bash
# A long lesson clip and a photo upload: the app against a plain browser of the same engine
# (WebKitGTK's MiniBrowser opening the service directly), side by side in one run, on an
# idle link and on a capped one.
#
#   bench/run-media-upload.sh                     # 3 rounds, 15 ms each way; idle, then 20 Mbit/s
#   bench/run-media-upload.sh --rounds 5 --rate 10mbit
#   bench/run-media-upload.sh --cases upload      # the upload only (a few minutes)
#
# Options: --rounds N (3), --delay MS one-way (15), --rate RATE (20mbit: the capped link;
# "none" measures the idle link only), --cases "video upload" (both), --clip-seconds S (260:
# about 100 MB), --launch-timeout S (150 for the clip, a third of it for the upload),
# --app-window WxH (1024x755, as bench/run-pageload.sh) or own, --build-dir DIR
# (build-pageload, shared with bench/run-pageload.sh: the same build), --keep (keep the
# scratch folder and the raw rows), --only app|browser (one target; no ratios then).
#
# The service is bench/run-pageload.sh's (bench/lib/service.sh): nginx with TLS 1.3 + HTTP/2
# as https://vestrel.bench behind the delay relay, a CA trusted only inside a private mount
# namespace, private network, mount and PID namespaces, one Xvfb. Its start page is one of
# two pages (bench/media/), put in place before each launch:
#
# - video.html: a clip made at run time with GStreamer (WebM: VP8 1280x720 at 25 frames/s,
#   about 2.7 Mbit/s, a key frame every 2 s, Opus; kept in BUILD_DIR/bench-media/ for the next
#   run), played muted as the page loads. The page reports the first animation frame at
#   which the element plays with its clock moved on (WebKitGTK under Xvfb never calls
#   requestVideoFrameCallback), then 2 s later seeks to the middle and reports the same from
#   where the seek landed; a clip that does not play reports after 90 s, a seek after 20 s,
#   with the element's state. Meanwhile launch.py reads the PSS of every process of the
#   launched program's session (the program, WebKit's web and network processes) every
#   250 ms and keeps the highest sum. nginx's log gives the bytes it sent
#   for the clip up to the tree's stop (3 s after the frame after the seek).
# - upload.html: after the load event, a 4 MB Blob of incompressible bytes POSTed by
#   XMLHttpRequest to /__bench/upload, where nginx reads the whole body and answers its
#   length. The page reports the time from send() to loadend, the xhr.upload progress events
#   and whether xhr.upload's load and loadend fired.
#
# Both pages report as bench/run-pageload.sh's page does (a request to /__bench/done with the
# figures in its query, times in ms after the navigation's start), so the script depends on
# nothing but the page's own addresses: the same for any origin the app's window uses.
# Every launch is on a fresh profile (no cache from an earlier launch); per link and round,
# the clip for both targets, then the upload for both, the order rotating from round to
# round after one untimed warm-up launch of each. Not a pass/fail test.

set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
HERE="$ROOT/bench/media"
BENCH_NAME=media-upload
# The service, the namespaces, X: shared with the other whole-system benchmarks.
source "$ROOT/bench/lib/service.sh"

# ---- inside X (and the namespaces): the launches on one link ----------------------------------

if [[ ${1:-} == --under-x ]]; then
  WORK=$2 LINK=$3 WARM_UP=$4
  source "$WORK/settings"
  bench_x_environment
  # The machine has no sound card: the clip's audio goes to GStreamer's stand-in sink, which
  # keeps time as a real one does.
  export GST_PLUGIN_FEATURE_RANK=fakeaudiosink:MAX
  mkdir -p "$WORK/logs"
  launch() {  # round target case output
    local round=$1 target=$2 case=$3 out=$4 timeout=$LAUNCH_TIMEOUT
    local p="$WORK/profiles/$LINK-$case-$target-$round"
    [[ $case == upload ]] && timeout=$((LAUNCH_TIMEOUT / 3))
    bench_prepare_profile "$p" "$target"
    bench_target_command "$target"
    cp "$HERE/$case.html" "$WORK/www/index.html"
    local line
    line=$(bench_in_profile "$p" python3 "$BENCH_LIB/launch.py" --log "$WORK/access.log" \
      --plan "$WORK/plan.txt" --reports 1 --timeout "$timeout" --output "$p/output.log" \
      --pss-every 0.25 --requests --label "$target $case $LINK round $round" \
      -- "${TARGET_CMD[@]}" 2>>"$WORK/launch-stderr.log") || true
    [[ -n $line ]] || line='{"status": "no result"}'
    printf '{"link": "%s", "round": %d, "case": "%s", "target": "%s", "result": %s}\n' \
      "$LINK" "$round" "$case" "$target" "$line" >>"$out"
    log "$LINK round $round $target $case: $(python3 -c 'import json, sys
r = json.loads(sys.argv[1])
q = r.get("load", {}).get("query", {})
peak = (r.get("memory_peak") or {}).get("pss_kb", 0) / 1024
keys = ("first_frame", "seek_at", "seek_frame", "error", "loadend_ms", "progress", "up_load", "up_loadend")
print(r["status"], " ".join("%s %s" % (k, q[k]) for k in keys if k in q), "peak %.0f MB" % peak)' "$line" 2>/dev/null || echo "$line")"
    # A fresh profile for every launch; the app's cache of a 100 MB clip would fill the disk.
    mv "$p/output.log" "$WORK/logs/$LINK-$case-$target-$round.log" 2>/dev/null || true
    rm -rf "$p"
  }
  read -r -a targets <<<"$TARGETS"
  read -r -a cases <<<"$CASES"
  if [[ $WARM_UP == 1 ]]; then
    # Untimed: fills the GStreamer registry and brings both programs' files into memory.
    for t in "${targets[@]}"; do launch 0 "$t" "${cases[0]}" "$WORK/warm-up.jsonl"; done
  fi
  for ((round = 1; round <= ROUNDS; round++)); do
    bench_order "$round" "${targets[@]}"
    # Each case is measured next to its comparator.
    for c in "${cases[@]}"; do
      for t in "${ORDER[@]}"; do launch "$round" "$t" "$c" "$WORK/results.jsonl"; done
    done
  done
  exit 0
fi

# ---- inside the private namespaces: network, trust, service; one relay per link ---------------

if [[ ${1:-} == --inside ]]; then
  WORK=$2
  source "$WORK/settings"
  bench_private_network
  bench_start_nginx
  : >"$WORK/results.jsonl"
  warm=1
  for link in $LINKS; do
    rate=""
    [[ $link == idle ]] || rate=$link
    bench_start_relay "$DELAY" "$rate"
    bench_check_service
    bench_under_x "$link" "$warm"
    bench_stop_relay
    warm=0
  done
  kill -TERM "$NGINX_PID" 2>/dev/null || true
  wait || true
  exit 0
fi

# ---- set-up, outside ----------------------------------------------------------------------------

ROUNDS=3 DELAY=15 RATE=20mbit CASES="video upload" CLIP_SECONDS=260 LAUNCH_TIMEOUT=150 KEEP=0
TARGETS="app browser" APP_WINDOW=1024x755
BUILD_DIR="$ROOT/build-pageload"
while (($#)); do
  case $1 in
    --rounds) ROUNDS=$2; shift 2 ;;
    --delay) DELAY=$2; shift 2 ;;
    --rate) RATE=$2; shift 2 ;;
    --cases) CASES=$2; shift 2 ;;
    --clip-seconds) CLIP_SECONDS=$2; shift 2 ;;
    --launch-timeout) LAUNCH_TIMEOUT=$2; shift 2 ;;
    --build-dir) BUILD_DIR=$2; shift 2 ;;
    --keep) KEEP=1; shift ;;
    --only) TARGETS=$2; shift 2 ;;
    --app-window) APP_WINDOW=$2; shift 2 ;;
    -h | --help) sed -n '2,/^$/p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown option $1 (see --help)" ;;
  esac
done
[[ $ROUNDS =~ ^[1-9][0-9]*$ ]] || die "--rounds wants a positive number"
[[ $DELAY =~ ^[0-9]+(\.[0-9]+)?$ ]] || die "--delay wants milliseconds"
[[ $CLIP_SECONDS =~ ^[1-9][0-9]*$ ]] || die "--clip-seconds wants a positive number"
[[ $LAUNCH_TIMEOUT =~ ^[1-9][0-9]*$ ]] || die "--launch-timeout wants seconds"
[[ $CASES =~ ^(video|upload)( (video|upload))?$ ]] || die "--cases wants video, upload or both"
[[ $TARGETS =~ ^(app|browser)( (app|browser))?$ ]] || die "--only wants app or browser"
[[ $APP_WINDOW == own ]] && APP_WINDOW=""
[[ -z $APP_WINDOW || $APP_WINDOW =~ ^[1-9][0-9]*x[1-9][0-9]*$ ]] || die "--app-window wants WIDTHxHEIGHT or own"
LINKS="idle"
if [[ $RATE != none ]]; then
  [[ $RATE =~ ^[0-9]+(\.[0-9]+)?[kmg]?bit$ ]] || die "--rate wants a rate such as 20mbit, or none"
  LINKS="idle $RATE"
fi

bench_install_deps
command -v gst-launch-1.0 >/dev/null || die "no gst-launch-1.0 (package gstreamer1.0-tools)"
[[ $TARGETS != *app* ]] || bench_build_app "$BUILD_DIR"
bench_make_work
# A copy, so a rebuild meanwhile cannot change the app between launches.
[[ $TARGETS != *app* ]] || cp "$BUILD_DIR/bin/vestrel" "$WORK/vestrel"

# The clip: made once per length and encoder settings, kept for the next run.
VIDEO="videotestsrc pattern=zone-plate kx2=20 ky2=20 kt=1 num-buffers=$((CLIP_SECONDS * 25)) !
  video/x-raw,width=1280,height=720,framerate=25/1 ! videoconvert !
  vp8enc deadline=1 cpu-used=8 threads=$(nproc) end-usage=cbr target-bitrate=3000000 keyframe-max-dist=50 !
  queue ! mux."
AUDIO="audiotestsrc wave=sine freq=220 volume=0.2 samplesperbuffer=960 num-buffers=$((CLIP_SECONDS * 50)) !
  audio/x-raw,rate=48000,channels=2 ! audioconvert ! opusenc bitrate=64000 ! queue ! mux."
CLIP_KEY=$(printf '%s\n%s\n' "${VIDEO//threads=$(nproc)/}" "$AUDIO" | sha256sum | cut -c1-12)
CLIP="$BUILD_DIR/bench-media/lesson-${CLIP_SECONDS}s-$CLIP_KEY.webm"
if [[ $CASES == *video* && ! -s $CLIP ]]; then
  log "making the ${CLIP_SECONDS} s lesson clip (about $((CLIP_SECONDS / 3)) MB) in $CLIP"
  mkdir -p "$(dirname "$CLIP")"
  # shellcheck disable=SC2086
  gst-launch-1.0 -q $VIDEO $AUDIO webmmux name=mux ! filesink location="$CLIP.part" >&2 ||
    die "could not make the clip"
  mv "$CLIP.part" "$CLIP"
fi
mkdir -p "$WORK/www/media"
[[ $CASES != *video* ]] || cp "$CLIP" "$WORK/www/media/lesson.webm"
chmod -R a+rX "$WORK/www"

bench_make_certs
# The upload: nginx reads the whole body (it buffers a request before passing it on) and a
# second server of its own answers how many bytes came.
UPLOAD_PORT=8480
bench_write_nginx_conf "  server {
    listen 127.0.0.1:$UPLOAD_PORT;
    access_log off;
    client_max_body_size 16m;
    location / { default_type text/plain; return 200 \"\$content_length\\n\"; }
  }" <<EOF
    location = / { add_header Cache-Control "no-cache"; try_files /index.html =404; }
    location = /index.html { add_header Cache-Control "no-cache"; }
    location /media/ { add_header Cache-Control "no-cache"; }
    location = /__bench/upload {
      client_max_body_size 16m;
      client_body_buffer_size 16m;
      proxy_request_buffering on;
      proxy_http_version 1.1;
      proxy_pass http://127.0.0.1:$UPLOAD_PORT;
      add_header Cache-Control "no-store" always;
    }
EOF
{
  printf 'ROUNDS=%q\nDELAY=%q\nLINKS=%q\nCASES=%q\nLAUNCH_TIMEOUT=%q\nTARGETS=%q\nAPP_WINDOW=%q\n' \
    "$ROUNDS" "$DELAY" "$LINKS" "$CASES" "$LAUNCH_TIMEOUT" "$TARGETS" "$APP_WINDOW"
  printf 'HERE=%q\n' "$HERE"
} >"$WORK/settings"

LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
STARTED=$(date -u '+%Y-%m-%d %H:%M')
# Bounded: every launch has its own limit; this one covers set-up and the slowest cases.
read -r -a links <<<"$LINKS"
LIMIT=$(((ROUNDS * ${#links[@]} * 4 + 2) * (LAUNCH_TIMEOUT + 20) + 120))
bench_run_inside "$LIMIT"
LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)

bench_print_machine "$LOAD_BEFORE" "$LOAD_AFTER" "$STARTED"
echo "Network: ${DELAY} ms each way (relay); links: ${LINKS// /, then } (a cap is one FIFO per direction, shared by all connections); nginx $(nginx -v 2>&1 | sed 's|.*/||'), TLS 1.3, HTTP/2"
echo "App: $(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$BUILD_DIR/CMakeCache.txt" 2>/dev/null) build for https://$SERVICE_HOST; browser: MiniBrowser, WebKitGTK $(dpkg-query -W -f='${Version}' libwebkit2gtk-4.1-0 2>/dev/null); $ROUNDS rounds, order alternating, a fresh profile per launch"
[[ $CASES != *video* ]] ||
  echo "Clip: $(($(stat -c %s "$CLIP") / 1000000)) MB, $CLIP_SECONDS s, WebM (VP8 1280x720 25 fps, Opus), muted autoplay"
[[ $CASES != *upload* ]] || echo "Upload: 4 MiB Blob, XHR POST"
echo
# shellcheck disable=SC2086
python3 "$HERE/summarize.py" "$WORK/results.jsonl" $LINKS
if [[ $KEEP == 1 ]]; then cp "$WORK/results.jsonl" "$BUILD_DIR/media-upload-$(date -u +%Y%m%dT%H%M%SZ).jsonl"; fi
