#!/usr/bin/env bash
# The origin under load with a flapping backend for the full minute per mode (CI runs a
# shorter version of the same test). Build first (make build, or any preset).
#
#   tests/reliability/origin-flap-long.sh [BUILD_DIR]     default: build
#   VESTREL_FLAP_SECONDS=300 tests/reliability/origin-flap-long.sh build-asan
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
bin=$build/bin/reliability_tests
[ -x "$bin" ] || bin=$(find "$build" -name reliability_tests -type f -perm -u+x | head -n 1)
if [ ! -x "$bin" ]; then
  echo "origin-flap-long: no reliability_tests under $build; build first" >&2
  exit 1
fi

VESTREL_FLAP_SECONDS=${VESTREL_FLAP_SECONDS:-60} exec "$bin" --gtest_filter='*OriginUnderLoad*'
