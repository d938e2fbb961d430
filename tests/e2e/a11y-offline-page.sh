#!/bin/sh
# Runs a window with the app's offline page (the command given) with the accessibility
# bridge on, and checks the page with a11y_offline_page.py.
set -u
here=$(cd "$(dirname "$0")" && pwd)
# The accessibility bus keeps its socket in the runtime directory: other window tests
# running at the same time start buses of their own, so this one gets a private directory,
# then its X server and D-Bus session.
if [ -z "${VESTREL_A11Y_INNER:-}" ]; then
  runtime=$(mktemp -d "${TMPDIR:-/tmp}/vestrel-a11y-run-XXXXXX")
  XDG_RUNTIME_DIR=$runtime VESTREL_A11Y_INNER=1 "$here/run-under-x.sh" "$0" "$@"
  status=$?
  rm -rf "$runtime"
  exit $status
fi
dir=$(mktemp -d "${TMPDIR:-/tmp}/vestrel-a11y-XXXXXX")
mkdir -p "$dir/home" "$dir/config" "$dir/data" "$dir/cache" "$dir/state" "$dir/tmp"
# The window tests turn the bridge off for speed; a screen reader needs it.
unset NO_AT_BRIDGE
HOME="$dir/home" XDG_CONFIG_HOME="$dir/config" XDG_DATA_HOME="$dir/data" \
  XDG_CACHE_HOME="$dir/cache" XDG_STATE_HOME="$dir/state" TMPDIR="$dir/tmp" "$@" \
  >"$dir/app-output.txt" 2>&1 &
pid=$!
/usr/bin/python3 "$here/a11y_offline_page.py"
status=$?
if [ "$status" -ne 0 ]; then
  # What the app said, and whether it was still there: a window that never came and a page
  # the bridge did not show look the same from the reader's side.
  if kill -0 "$pid" 2>/dev/null; then echo "the app was still running"; else
    wait "$pid"
    echo "the app had ended with status $?"
  fi
  echo "its output:"
  tail -n 40 "$dir/app-output.txt"
fi
kill -TERM "$pid" 2>/dev/null
# Bounded: the app ends on SIGTERM; a hung one is killed.
for _ in $(seq 1 100); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -KILL "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
rm -rf "$dir"
exit $status
