# Sourced by fuzz-regress.sh, fuzz-smoke.sh and fuzz-long.sh, after they set root, build
# and jobs: building the libFuzzer targets of tests/fuzz and running one function per
# target, jobs at a time.

# Builds every target with clang (CXX_FUZZ), ASan and UBSan.
fuzz_build() {
  local cxx=${CXX_FUZZ:-clang++}
  if ! command -v "$cxx" >/dev/null; then
    echo "fuzz: $cxx not found (apt-get install clang libclang-rt-14-dev)" >&2
    exit 1
  fi
  cmake -S "$root/tests/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
  cmake --build "$build"
}

# Sets targets to the names given, or to every target that was built.
fuzz_targets() {
  targets=()
  if [ $# -gt 0 ]; then
    targets=("$@")
    return
  fi
  local src name
  for src in "$root"/tests/fuzz/*_fuzz.cpp; do
    name=$(basename "$src" _fuzz.cpp)
    if [ -x "$build/fuzz_$name" ]; then targets+=("$name"); fi
  done
}

# The seeds folder of a target as arguments for libFuzzer (none when it has none).
fuzz_seeds() {
  seeds=()
  if [ -d "$root/tests/fuzz/seeds/$1" ]; then seeds=("$root/tests/fuzz/seeds/$1"); fi
}

# Calls fn <target> for every target, at most jobs at once, and waits for all of them.
fuzz_each() {
  local fn=$1 name running=0
  for name in "${targets[@]}"; do
    "$fn" "$name" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
      wait -n || true
      running=$((running - 1))
    fi
  done
  wait
}
