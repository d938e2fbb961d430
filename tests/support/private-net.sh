#!/bin/sh
# Runs a command where no packet can leave the machine: private network and mount
# namespaces with only a loopback interface, a resolver address where nothing answers
# (every DNS lookup fails at once, on this side) and an /etc/hosts of its own that names
# only what the test asks for.
#
#   tests/support/private-net.sh [--host NAME]... -- command args...
#
# Each --host NAME maps NAME to 127.0.0.1. Needs root, or unprivileged user namespaces
# (then the command runs as root inside its own user namespace).
set -eu

hosts=""
while [ $# -gt 0 ]; do
  case "$1" in
    --host) hosts="$hosts $2"; shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "usage: $0 [--host NAME]... -- command args..." >&2; exit 2; }

if [ "${VESTREL_IN_PRIVATE_NET:-}" != 1 ]; then
  if [ "$(id -u)" -eq 0 ]; then userns=""; else userns="--map-root-user"; fi
  # shellcheck disable=SC2086
  VESTREL_IN_PRIVATE_NET=1 exec unshare $userns --net --mount -- "$0" \
    $(for h in $hosts; do printf -- '--host %s ' "$h"; done) -- "$@"
fi

ip link set lo up
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"$dir/resolv.conf"
printf '127.0.0.1 localhost\n::1 localhost\n' >"$dir/hosts"
for h in $hosts; do printf '127.0.0.1 %s\n' "$h" >>"$dir/hosts"; done
# Mount changes stay inside this mount namespace (unshare makes it private).
mount --bind "$dir/resolv.conf" /etc/resolv.conf
mount --bind "$dir/hosts" /etc/hosts
# No proxy from the caller's environment may carry a test's requests somewhere else.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
"$@"
