#!/usr/bin/env bash
# A short fuzzing exploration, on request (make fuzz): builds the libFuzzer targets of
# tests/fuzz (clang, ASan and UBSan) and runs each one from its seeds for a short while, in
# parallel. Fails when a target crashes, leaks, hangs or finds a broken property; what it
# found is kept under build-fuzz/findings/<target>/ with the log. Being random, it is never
# part of make test, which replays the kept inputs instead (scripts/fuzz-regress.sh).
#
#   scripts/fuzz-smoke.sh              every target, FUZZ_SECONDS (30) each
#   scripts/fuzz-smoke.sh url request  only these
#
# Environment: FUZZ_SECONDS, FUZZ_JOBS (targets at once, default: number of cores),
# VESTREL_FUZZ_BUILD (build folder, default build-fuzz).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${VESTREL_FUZZ_BUILD:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-30}
jobs=${FUZZ_JOBS:-$(nproc)}

. "$root/scripts/fuzz-common.sh"
fuzz_build
fuzz_targets "$@"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
findings="$build/findings"

# One target: a fresh corpus in $work, the seeds read only; exit status kept in a file.
run_one() {
  local name=$1
  local corpus="$work/corpus/$name" out="$findings/$name"
  mkdir -p "$corpus" "$out"
  fuzz_seeds "$name"
  local status=0
  (cd "$out" && "$build/fuzz_$name" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2560 \
      -print_final_stats=1 -artifact_prefix="$out/" "$corpus" "${seeds[@]}" \
      >"$out/log.txt" 2>&1) || status=$?
  echo "$status" >"$work/$name.status"
}

rm -rf "$findings"
echo "fuzz-smoke: ${targets[*]}, ${seconds}s each, $jobs at a time"
fuzz_each run_one

failed=0
for name in "${targets[@]}"; do
  status=$(cat "$work/$name.status" 2>/dev/null || echo 1)
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$findings/$name/log.txt" |
           grep -o '[0-9]*$' || echo '?')
  if [ "$status" = 0 ]; then
    printf '  %-14s ok (%s runs)\n' "$name" "$runs"
    rm -rf "${findings:?}/$name"
  else
    failed=1
    printf '  %-14s FAILED (exit %s); log and input in %s\n' "$name" "$status" "$findings/$name"
    grep -E -A12 'property broken|ERROR:|Test unit written' "$findings/$name/log.txt" |
      head -40 || true
  fi
done
exit "$failed"
