#!/bin/sh
# Starts the app from an unpacked package in the current X server, with a scratch home, as
# the desktop entry would, and checks its window: the title, the class a task switcher
# groups by (the desktop entry's StartupWMClass), and where the web view keeps its data.
# SIGTERM then ends it with status 0. Usage: check-starts.sh <root>
set -eu
root=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
  XDG_CACHE_HOME="$home/cache"
exec_name=$(sed -n 's/^Exec=//p' "$root/usr/share/applications/ru.vestrel.Desktop.desktop")
wm_class=$(sed -n 's/^StartupWMClass=//p' "$root/usr/share/applications/ru.vestrel.Desktop.desktop")
"$root/usr/bin/$exec_name" >"$home/out.log" 2>&1 &
app=$!

# The shown window, not GTK's hidden leader window of the same name.
shown_window() {
  for id in $(xwininfo -root -tree 2>/dev/null | sed -n 's/^ *\(0x[0-9a-f]*\) "Вестрел": .*/\1/p'); do
    if xwininfo -id "$id" 2>/dev/null | grep -q "Map State: IsViewable"; then
      echo "$id"
      return
    fi
  done
}
window=""
tries=0
while [ -z "$window" ] && [ $tries -lt 300 ]; do
  window=$(shown_window)
  [ -n "$window" ] || { sleep 0.1; tries=$((tries + 1)); }
done
failures=0
if [ -z "$window" ]; then
  echo "FAIL: no window titled Вестрел"
  failures=1
else
  class=$(xprop -id "$window" WM_CLASS)
  echo "window $window: $class"
  if [ "$class" = "WM_CLASS(STRING) = \"$wm_class\", \"$wm_class\"" ]; then
    echo "ok: WM_CLASS matches StartupWMClass"
  else
    echo "FAIL: WM_CLASS does not match StartupWMClass $wm_class"
    failures=1
  fi
fi
# The data folders exist once the web view is up.
tries=0
while { [ ! -d "$XDG_DATA_HOME/ru.vestrel.Desktop" ] || [ ! -d "$XDG_CACHE_HOME/ru.vestrel.Desktop" ]; } &&
  [ $tries -lt 100 ]; do
  sleep 0.1
  tries=$((tries + 1))
done
for d in "$XDG_DATA_HOME/ru.vestrel.Desktop" "$XDG_CACHE_HOME/ru.vestrel.Desktop"; do
  if [ -d "$d" ]; then echo "ok: $d"; else echo "FAIL: no $d"; failures=1; fi
done

kill -TERM "$app" 2>/dev/null || true
tries=0
while kill -0 "$app" 2>/dev/null && [ $tries -lt 100 ]; do
  sleep 0.1
  tries=$((tries + 1))
done
kill -KILL "$app" 2>/dev/null || true
status=0
wait "$app" || status=$?
if [ "$status" -ne 0 ]; then
  echo "FAIL: exit status $status after SIGTERM"
  cat "$home/out.log"
  failures=1
fi
exit $failures
