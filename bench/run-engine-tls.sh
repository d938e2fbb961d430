#!/usr/bin/env bash
# CPU per upstream TLS exchange with the certificate store parsed per connection, kept per
# transport, and with the connection reused; and connections per page (probe + 30
# requests). Everything runs inside a private network and mount namespace: nghttpd
# (HTTP/2 over TLS) on 127.0.0.1, a CA of the run's own laid over the system bundle, and
# host names that only /etc/hosts inside knows. Prints one table; takes under a minute.
#
#   bench/run-engine-tls.sh            # ROUNDS=5 (10 exchanges per target per round)
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-"$ROOT/build-bench"}
ROUNDS=${ROUNDS:-5}
[[ $(id -u) -eq 0 ]] || { echo "run-engine-tls: needs root for the private namespaces" >&2; exit 1; }
"$ROOT/scripts/install-deps.sh"
if [[ ! -f "$BUILD_DIR/build.ninja" ]]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVESTREL_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$BUILD_DIR" --target engine_tls_bench >/dev/null
BIN=$(find "$BUILD_DIR" -name engine_tls_bench -type f -perm -u+x | head -n 1)

WORK=$(mktemp -d /tmp/vestrel-bench-tls.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
{
  echo "127.0.0.1 localhost"
  for h in fresh warm page $(seq -f 'h%g' 0 999); do echo "127.0.0.1 $h.bench.test"; done
} >"$WORK/hosts"
echo "nameserver 127.0.0.1" >"$WORK/resolv.conf"

unshare --net --mount -- /bin/bash -s "$WORK" "$BIN" "$ROUNDS" <<'INNER'
set -euo pipefail
W=$1 BIN=$2 ROUNDS=$3
ip link set lo up
mount --bind "$W/hosts" /etc/hosts
mount --bind "$W/resolv.conf" /etc/resolv.conf
ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
openssl req -x509 $ec -days 2 -subj /CN=Bench-CA -keyout "$W/ca.key" -out "$W/ca.crt" 2>/dev/null
openssl req $ec -subj /CN=bench.test -keyout "$W/srv.key" -out "$W/srv.csr" 2>/dev/null
printf 'subjectAltName=DNS:*.bench.test\nbasicConstraints=CA:FALSE\n' >"$W/ext.cnf"
openssl x509 -req -days 2 -in "$W/srv.csr" -CA "$W/ca.crt" -CAkey "$W/ca.key" \
  -CAcreateserial -extfile "$W/ext.cnf" -out "$W/srv.crt" 2>/dev/null
# The system's own bundle plus the run's CA: as large as the store users have.
cat /etc/ssl/certs/ca-certificates.crt "$W/ca.crt" >"$W/bundle.crt"
mount --bind "$W/bundle.crt" /etc/ssl/certs/ca-certificates.crt
mkdir -p "$W/www" && echo ok >"$W/www/health"
nghttpd --htdocs="$W/www" --address=127.0.0.1 8443 "$W/srv.key" "$W/srv.crt" &
SERVER=$!
trap 'kill $SERVER 2>/dev/null; wait $SERVER 2>/dev/null || true' EXIT
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/8443) 2>/dev/null && break; sleep 0.05; done
echo "certificates in the bundle: $(grep -c 'BEGIN CERTIFICATE' /etc/ssl/certs/ca-certificates.crt)"
"$BIN" bench.test 8443 "$ROUNDS"
INNER
