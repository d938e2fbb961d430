#!/bin/sh
# Runs a program in a private X server and D-Bus session, as the real-window tests need:
# ctest runs them through this script, and so can a developer.
set -eu
export WEBKIT_DISABLE_DMABUF_RENDERER=1
export GDK_BACKEND=x11
export NO_AT_BRIDGE=1
unset WAYLAND_DISPLAY
# Parallel test runs each need a display of their own; -a searches upwards from a number
# that differs between processes, so two runs rarely race for the same one.
# VESTREL_E2E_SCREEN sets the screen's size (WIDTHxHEIGHTxDEPTH) for tests of small screens.
screen=${VESTREL_E2E_SCREEN:-1920x1080x24}
exec dbus-run-session -- xvfb-run -a -n $((100 + $$ % 800)) -s "-screen 0 $screen -nolisten tcp" "$@"
