#!/usr/bin/env bash
# Long fuzzing runs that keep what they learn: each target grows a corpus outside the
# repository (FUZZ_CORPUS, default ~/.cache/vestrel-fuzz/corpus/<target>), starting from
# its seeds in tests/fuzz/seeds, and the corpus is merged down to a minimal set at the end.
# Findings go to FUZZ_CORPUS/../findings/<target>/ and are listed when the run ends; a
# finding is copied to tests/fuzz/findings/<target>/ when it is fixed, so that make test
# replays it from then on.
#
#   scripts/fuzz-long.sh                 every target, FUZZ_HOURS (4) each, in parallel
#   FUZZ_HOURS=12 scripts/fuzz-long.sh session_file set_cookie
#
# Environment: FUZZ_HOURS, FUZZ_JOBS (targets at once, default: number of cores),
# FUZZ_CORPUS, VESTREL_FUZZ_BUILD (default build-fuzz).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${VESTREL_FUZZ_BUILD:-$root/build-fuzz}
hours=${FUZZ_HOURS:-4}
jobs=${FUZZ_JOBS:-$(nproc)}
corpus_root=${FUZZ_CORPUS:-${XDG_CACHE_HOME:-$HOME/.cache}/vestrel-fuzz/corpus}
findings_root=$(dirname "$corpus_root")/findings
seconds=$(awk -v h="$hours" 'BEGIN { printf "%d", h * 3600 }')

. "$root/scripts/fuzz-common.sh"
fuzz_build
fuzz_targets "$@"

run_one() {
  local name=$1
  local corpus="$corpus_root/$name" out="$findings_root/$name"
  mkdir -p "$corpus" "$out"
  fuzz_seeds "$name"
  # A crash ends a plain libFuzzer run; -fork keeps going and collects every finding.
  (cd "$out" && "$build/fuzz_$name" -fork=1 -ignore_crashes=1 -ignore_timeouts=1 \
      -ignore_ooms=1 -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2560 \
      -artifact_prefix="$out/" "$corpus" "${seeds[@]}" >"$out/log.txt" 2>&1) || true
  # Keep the corpus small: only inputs that add coverage stay.
  local merged="$corpus.merged"
  rm -rf "$merged" && mkdir -p "$merged"
  if "$build/fuzz_$name" -merge=1 "$merged" "$corpus" >"$out/merge.txt" 2>&1; then
    rm -rf "$corpus" && mv "$merged" "$corpus"
  else
    rm -rf "$merged"
  fi
}

echo "fuzz-long: ${targets[*]}, ${hours}h each, $jobs at a time; corpus in $corpus_root"
fuzz_each run_one

found=0
for name in "${targets[@]}"; do
  n=$(find "$findings_root/$name" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' \
        -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  size=$(find "$corpus_root/$name" -type f | wc -l)
  printf '  %-14s corpus %5d inputs, findings %d\n' "$name" "$size" "$n"
  if [ "$n" -gt 0 ]; then found=1; fi
done
if [ "$found" != 0 ]; then
  echo "fuzz-long: findings are in $findings_root;" \
    "reproduce one with build-fuzz/fuzz_<target> <file>"
fi
exit "$found"
