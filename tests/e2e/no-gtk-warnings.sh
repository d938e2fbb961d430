#!/bin/sh
# Runs a program and fails when GTK, GDK or GLib printed a warning or a critical on its
# standard error (the program's and its children's, such as a second run of the window): a style the CSS parser rejects (a decimal comma under ru_RU) only shows
# there, while the window merely looks wrong. The program's own status counts as well.
set -u
log=$(mktemp "${TMPDIR:-/tmp}/vestrel-stderr-XXXXXX")
trap 'rm -f "$log"' EXIT
"$@" 2>"$log"
status=$?
cat "$log" >&2
# Only the window's own process counts: WebKit's web and network processes print GLib
# criticals of their own now and then (seen under load), which no code of ours can cause or
# fix.
if grep -vE '^\(WebKit(Web|Network)Process:' "$log" |
  grep -E '(Gtk|Gdk|GdkPixbuf|GLib|GLib-GObject|GLib-GIO|Pango|Atk)-(WARNING|CRITICAL) \*\*' >/dev/null; then
  echo "no-gtk-warnings: warnings on standard error (above)" >&2
  exit 1
fi
exit $status
