#!/bin/sh
# Opens the app. When it was built for the local stand-in service, the stand-in runs for
# as long as the app does.
set -eu
cd "$(dirname "$0")/.."
backend=$1
standin=$2
pid=""
if [ "$backend" = "$standin" ]; then
  build/bin/vestrel-standin --listen "${standin#http://}" &
  pid=$!
  trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true' EXIT INT TERM
fi
status=0
build/bin/vestrel || status=$?
exit "$status"
