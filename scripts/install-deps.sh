#!/bin/sh
# Installs the Debian packages listed in debian-packages.txt that are missing; with --bench
# also those the benchmarks need (the lines marked "bench:").
# apt-get runs as root when we are root, else through sudo.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
list=$(grep -v '^#' "$here/debian-packages.txt" | grep -v '^bench:' || true)
if [ "${1:-}" = --bench ]; then
  list="$list $(sed -n 's/^bench://p' "$here/debian-packages.txt")"
fi
missing=""
for pkg in $(echo "$list" | tr -s ' \n' '\n'); do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  case "$status" in
    *"install ok installed"*) ;;
    *) missing="$missing $pkg" ;;
  esac
done
[ -z "$missing" ] && exit 0
echo "installing:$missing"
if [ "$(id -u)" -eq 0 ]; then as_root=""; else as_root="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# Package lists may be stale or absent on a fresh machine; refresh once on failure.
if ! $as_root apt-get install -y -q --no-install-recommends $missing; then
  $as_root apt-get update -q
  $as_root apt-get install -y -q --no-install-recommends $missing
fi
