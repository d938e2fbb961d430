#!/bin/sh
# Fails when a C++ file of the repository differs from what .clang-format makes of it, so
# that following the house style never touches unrelated lines. --fix rewrites them.
set -eu
cd "$(dirname "$0")/.."
files=$(git ls-files '*.cpp' '*.h')
if [ "${1:-}" = --fix ]; then
  # shellcheck disable=SC2086
  clang-format -i $files
  exit 0
fi
# shellcheck disable=SC2086
if ! clang-format --dry-run --Werror $files; then
  echo "check-format: run scripts/check-format.sh --fix (clang-format $(clang-format --version | sed 's/.*version //'))" >&2
  exit 1
fi
