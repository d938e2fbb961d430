#!/usr/bin/env bash
# A page's thirty subresources from the loopback origin over HTTPS, each answer held back
# 30 ms as if upstream: HTTP/2 on one connection against TLS HTTP/1.1 with six connections,
# as the window's engine opens them; side by side in one run, in a private network
# namespace. Prints one table; takes seconds.
#
#   bench/run-origin-h2.sh
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-"$ROOT/build-bench"}
[[ $(id -u) -eq 0 ]] || { echo "run-origin-h2: needs root for the private namespace" >&2; exit 1; }
"$ROOT/scripts/install-deps.sh"
if [[ ! -f "$BUILD_DIR/build.ninja" ]]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVESTREL_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$BUILD_DIR" --target origin_h2_bench >/dev/null
BIN=$(find "$BUILD_DIR" -name origin_h2_bench -type f -perm -u+x | head -n 1)
unshare --net -- /bin/sh -c 'ip link set lo up && exec "$0"' "$BIN"
