#!/bin/sh
# Opens the app. When it was built for the local stand-in service, the stand-in runs for
# as long as the app does; when its port is taken the app is not opened at all, since it
# would talk to whatever program listens there. VESTREL_BIN_DIR names where the programs
# are (build/bin by default). The stand-in keeps its sign-ins beside them, in the build
# folder (standin-sessions.json), so the app is still signed in at the next `make run`.
set -eu
cd "$(dirname "$0")/.."
backend=$1
standin=$2
bin=${VESTREL_BIN_DIR:-build/bin}
pid=""
if [ "$backend" = "$standin" ]; then
  address=${standin#http://}
  address=${address%%/*}
  port=${address##*:}
  out=$(mktemp)
  trap 'rm -f "$out"' EXIT
  "$bin/vestrel-standin" --listen "$address" --sessions "$bin/../standin-sessions.json" >"$out" 2>&1 &
  pid=$!
  trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -f "$out"' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  # The stand-in says "listening on" once it accepts connections, or ends at once when it
  # cannot listen.
  tries=0
  until grep -q '^listening on ' "$out"; do
    tries=$((tries + 1))
    if ! kill -0 "$pid" 2>/dev/null || [ "$tries" -gt 200 ]; then
      if grep -q 'in use' "$out"; then
        echo "make run: port $port is taken by another program; stop it or pick a free port: make run STANDIN_PORT=<port>" >&2
      else
        echo "make run: the stand-in service did not start on $address: $(tr '\n' ' ' <"$out")" >&2
      fi
      exit 1
    fi
    sleep 0.05
  done
fi
status=0
"$bin/vestrel" || status=$?
exit "$status"
