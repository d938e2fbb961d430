#!/bin/sh
# Installs the Debian packages listed in debian-packages.txt that are missing: with --run
# only those building and running the app need (the lines marked "run:"); by default those
# and what the tests and the packages need (the plain lines); with --bench also those the
# benchmarks need (the lines marked "bench:").
# apt-get runs as root when we are root, else through sudo.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
runs=$(sed -n 's/^run://p' "$here/debian-packages.txt")
case "${1:-}" in
  --run) list=$runs ;;
  --bench) list="$runs $(grep -v '^#' "$here/debian-packages.txt" | grep -v '^bench:\|^run:' || true) $(sed -n 's/^bench://p' "$here/debian-packages.txt")" ;;
  *) list="$runs $(grep -v '^#' "$here/debian-packages.txt" | grep -v '^bench:\|^run:' || true)" ;;
esac
missing=""
for pkg in $(echo "$list" | tr -s ' \n' '\n'); do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  case "$status" in
    *"install ok installed"*) ;;
    *) missing="$missing $pkg" ;;
  esac
done
if [ "$(id -u)" -eq 0 ]; then as_root=""; else as_root="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
if [ -n "$missing" ]; then
  echo "installing:$missing"
  # Package lists may be stale or absent on a fresh machine; refresh once on failure.
  if ! $as_root apt-get install -y -q --no-install-recommends $missing; then
    $as_root apt-get update -q
    $as_root apt-get install -y -q --no-install-recommends $missing
  fi
fi
# The window tests run under the Russian locale the app's users have; Debian's locales
# package ships it only as a source to generate. The app itself needs none of it.
[ "${1:-}" = --run ] && exit 0
if ! locale -a 2>/dev/null | grep -qix 'ru_RU\.utf-\?8'; then
  echo "generating the ru_RU.UTF-8 locale"
  if grep -q '^# *ru_RU.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null; then
    $as_root sed -i 's/^# *\(ru_RU.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  elif ! grep -q '^ru_RU.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null; then
    echo 'ru_RU.UTF-8 UTF-8' | $as_root tee -a /etc/locale.gen >/dev/null
  fi
  $as_root locale-gen
fi
