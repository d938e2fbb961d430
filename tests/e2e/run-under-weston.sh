#!/bin/sh
# Runs a program under a private Wayland compositor (weston, headless, with its desktop
# shell's panel, at WIDTHxHEIGHT of VESTREL_E2E_SCREEN, 1366x768 unless told) and a D-Bus
# session, for the window tests of the Wayland backend. The program finds the compositor
# through WAYLAND_DISPLAY; weston-screenshooter works there (weston runs with --debug).
# Exits 77 (skipped) when weston is missing; make deps installs it.
set -eu
command -v weston >/dev/null || { echo "weston is not installed"; exit 77; }
export WEBKIT_DISABLE_DMABUF_RENDERER=1
export GDK_BACKEND=wayland
export NO_AT_BRIDGE=1
unset DISPLAY
screen=${VESTREL_E2E_SCREEN:-1366x768}
runtime=$(mktemp -d)
chmod 700 "$runtime"
export XDG_RUNTIME_DIR=$runtime
socket=vestrel-e2e-$$
weston --backend=headless-backend.so --use-pixman --width="${screen%x*}" \
  --height="${screen#*x}" --socket="$socket" --debug --idle-time=0 >"$runtime/weston.log" 2>&1 &
weston=$!
trap 'kill "$weston" 2>/dev/null || true; wait "$weston" 2>/dev/null || true; rm -rf "$runtime"' EXIT
tries=0
until [ -S "$runtime/$socket" ]; do
  tries=$((tries + 1))
  if ! kill -0 "$weston" 2>/dev/null || [ "$tries" -gt 200 ]; then
    echo "weston did not start:"
    cat "$runtime/weston.log"
    exit 1
  fi
  sleep 0.05
done
export WAYLAND_DISPLAY=$socket
status=0
dbus-run-session -- "$@" || status=$?
exit "$status"
