#!/usr/bin/env bash
# The fuzzing step of make test: builds the libFuzzer targets of tests/fuzz (clang, ASan
# and UBSan) and runs every target once over its seeds (tests/fuzz/seeds/<target>) and the
# findings kept as regressions (tests/fuzz/findings/<target>). Nothing is explored, so the
# outcome depends on the code alone: a red run is a real fault, and the same on every run.
# Exploration is `make fuzz` (short) and scripts/fuzz-long.sh.
#
#   scripts/fuzz-regress.sh              every target
#   scripts/fuzz-regress.sh url request  only these
#
# Environment: FUZZ_JOBS (targets at once, default: number of cores), VESTREL_FUZZ_BUILD
# (build folder, default build-fuzz).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${VESTREL_FUZZ_BUILD:-$root/build-fuzz}
jobs=${FUZZ_JOBS:-$(nproc)}

. "$root/scripts/fuzz-common.sh"
fuzz_build
fuzz_targets "$@"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One target: every kept input once. The first corpus folder is an empty one of ours, since
# libFuzzer may write into its first folder; -runs=0 stops it after the inputs given.
run_one() {
  local name=$1 dirs=()
  fuzz_seeds "$name"
  dirs=("${seeds[@]}")
  if [ -d "$root/tests/fuzz/findings/$name" ]; then dirs+=("$root/tests/fuzz/findings/$name"); fi
  mkdir -p "$work/empty/$name" "$work/out/$name"
  local status=0
  if [ ${#dirs[@]} -gt 0 ]; then
    (cd "$work/out/$name" && "$build/fuzz_$name" -runs=0 -timeout=60 -rss_limit_mb=2560 \
        -artifact_prefix="$work/out/$name/" "$work/empty/$name" "${dirs[@]}" \
        >"$work/$name.log" 2>&1) || status=$?
  fi
  echo "$status" >"$work/$name.status"
}

echo "fuzz-regress: ${targets[*]}, kept inputs only"
fuzz_each run_one

failed=0
for name in "${targets[@]}"; do
  status=$(cat "$work/$name.status" 2>/dev/null || echo 1)
  count=0
  for dir in "$root/tests/fuzz/seeds/$name" "$root/tests/fuzz/findings/$name"; do
    if [ -d "$dir" ]; then count=$((count + $(find "$dir" -type f | wc -l))); fi
  done
  if [ "$status" = 0 ]; then
    printf '  %-14s ok (%s inputs)\n' "$name" "$count"
  else
    failed=1
    printf '  %-14s FAILED (exit %s)\n' "$name" "$status"
    grep -E -A20 'property broken|ERROR:|Test unit written' "$work/$name.log" | head -60 || true
  fi
done
exit "$failed"
