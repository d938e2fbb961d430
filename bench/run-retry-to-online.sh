#!/usr/bin/env bash
# Retry press to Online in a real window: builds the benchmark and the app's test build in
# build/ (the default preset) and runs ROUNDS launches (default 5) under a private X server.
# Prints the time from the press to the probe that found the backend, to the start page
# asked of the backend, and to the backend's page on screen.
#
#   bench/run-retry-to-online.sh [ROUNDS]
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-"$ROOT/build"}
if [[ ! -f "$BUILD_DIR/build.ninja" ]]; then
  (cd "$ROOT" && cmake --preset default >&2)
fi
ninja -C "$BUILD_DIR" retry_to_online_bench vestrel-e2e >&2
exec "$ROOT/tests/e2e/run-under-x.sh" "$BUILD_DIR/bin/retry_to_online_bench" "${1:-5}"
