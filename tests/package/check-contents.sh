#!/bin/sh
# Builds the Debian package from the build tree, unpacks it into <dir>/root (dpkg -x, as
# an install would lay it out) and checks the files and fields a desktop needs.
# Usage: check-contents.sh <cpack> <CPackConfig.cmake> <dir>
set -eu
cpack=$1 config=$2 dir=$3
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() { if eval "$2"; then echo "ok: $1"; else fail "$1"; fi; }

rm -rf "$dir"
mkdir -p "$dir"
"$cpack" --config "$config" -G DEB -B "$dir" >"$dir/cpack.log" 2>&1 || {
  cat "$dir/cpack.log"
  echo "FAIL: cpack"
  exit 1
}
set -- "$dir"/vestrel_*.deb
[ -f "$1" ] || { echo "FAIL: no .deb in $dir"; exit 1; }
deb=$1
echo "package: $deb"
root=$dir/root
dpkg-deb -x "$deb" "$root"

field() { dpkg-deb -f "$deb" "$1"; }
check "package name" '[ "$(field Package)" = vestrel ]'
check "section" '[ "$(field Section)" = education ]'
# Dependencies come from dpkg-shlibdeps: the libraries the binary links, with versions.
check "depends on WebKitGTK" 'field Depends | grep -Eq "libwebkit2gtk-4\.1-0 \(>= [0-9]"'
check "depends on GTK 3" 'field Depends | grep -Eq "libgtk-3-0 \(>= [0-9]"'
check "recommends the dictionaries" \
  'field Recommends | grep -q hunspell-ru && field Recommends | grep -q hunspell-en-us'
# Russian as the app: the synopsis and every line of the long description (ASCII alone
# would be an English line).
check "description in Russian" 'field Description | head -n 1 | grep -q "^помощник с домашними заданиями"'
check "no English in the description" \
  '[ -z "$(field Description | grep -v "^ \.$" | LC_ALL=C.UTF-8 grep -v "[А-Яа-яЁё]")" ]'
check "description names the preview and the dictionary" \
  'field Description | grep -q "предпросмотром" && field Description | grep -q "словарём"'
check "maintainer has an address" 'field Maintainer | grep -Eq "<[^@>]+@[^>]+>$"'

# Everything lands under /usr; only the app goes to bin.
check "only /usr" '[ -z "$(find "$root" -mindepth 1 -maxdepth 1 ! -name usr)" ]'
check "one program" '[ "$(ls "$root/usr/bin")" = vestrel ]'
check "program is an executable ELF" \
  '[ -x "$root/usr/bin/vestrel" ] && [ "$(head -c 4 "$root/usr/bin/vestrel" | od -An -c | tr -d " ")" = "177ELF" ]'

# The test build's options (its backend, its origin's certificate) are compiled into that
# build alone: the shipped program has no code that could read them.
check "program has no test backend option" '! grep -aq -- "--e2e-backend-port" "$root/usr/bin/vestrel"'
check "program has no test certificate option" \
  '! grep -aq -- "--e2e-origin-identity" "$root/usr/bin/vestrel"'

desktop=$root/usr/share/applications/ru.vestrel.Desktop.desktop
key() { sed -n "s/^$1=//p" "$desktop"; }
check "desktop entry" '[ -f "$desktop" ]'
check "desktop Name" '[ "$(key Name)" = "Вестрел" ]'
check "desktop Exec is the installed program" \
  '[ "$(key Exec)" = vestrel ] && [ -x "$root/usr/bin/$(key Exec)" ]'
check "desktop Icon" '[ "$(key Icon)" = ru.vestrel.Desktop ]'
check "desktop category" 'key Categories | grep -q "^Education;"'
check "desktop StartupWMClass" '[ "$(key StartupWMClass)" = ru.vestrel.Desktop ]'
check "desktop Type" '[ "$(key Type)" = Application ] && [ "$(key Terminal)" = false ]'

metainfo=$root/usr/share/metainfo/ru.vestrel.Desktop.metainfo.xml
check "metainfo" '[ -f "$metainfo" ]'
check "metainfo id" 'grep -q "<id>ru.vestrel.Desktop</id>" "$metainfo"'
check "metainfo launches the entry" \
  'grep -q "<launchable type=\"desktop-id\">ru.vestrel.Desktop.desktop</launchable>" "$metainfo"'
check "metainfo content rating" 'grep -q "<content_rating type=\"oars-1.1\"" "$metainfo"'
check "metainfo needs the internet" 'grep -q "<internet>always</internet>" "$metainfo"'

# Each icon is a PNG whose header gives the size its folder names.
pngsize() { od -An -tu1 -j16 -N8 "$1" | awk '{print $3*256+$4 "x" $7*256+$8}'; }
for size in 16 24 32 48 64 128 256 512; do
  icon=$root/usr/share/icons/hicolor/${size}x${size}/apps/ru.vestrel.Desktop.png
  check "icon ${size}px" '[ -f "$icon" ] && [ "$(pngsize "$icon")" = "${size}x${size}" ]'
done

check "copyright" '[ -s "$root/usr/share/doc/vestrel/copyright" ]'
check "changelog" 'gzip -t "$root/usr/share/doc/vestrel/changelog.Debian.gz"'
check "manual page" 'gzip -t "$root/usr/share/man/man1/vestrel.1.gz"'
man1() { gzip -dc "$root/usr/share/man/man1/vestrel.1.gz"; }
check "manual page names the history and reload keys" \
  'man1 | grep -q "Alt+Left" && man1 | grep -q "Alt+Right" && man1 | grep -q "F5"'
check "manual page names the reset of permissions and its file" \
  'man1 | grep -q "Сбросить разрешения" && man1 | grep -q "permissions.json"'

if command -v desktop-file-validate >/dev/null; then
  check "desktop-file-validate" 'desktop-file-validate "$desktop"'
else
  echo "skipped: desktop-file-validate is not installed"
fi
# Software centres show the metainfo's newest release: this package's version.
upstream=$(field Version)
upstream=${upstream%-*}
check "metainfo release is the package's version" \
  'grep -Eq "<release version=\"$upstream\" date=\"[0-9]{4}-[0-9]{2}-[0-9]{2}\" type=\"stable\">" "$metainfo"'
check "metainfo has one newest release" \
  '[ "$(grep -m 1 "<release " "$metainfo" | sed "s/.*version=\"\([^\"]*\)\".*/\1/")" = "$upstream" ]'
check "metainfo names a bug tracker and help" \
  'grep -q "<url type=\"bugtracker\">https://" "$metainfo" && grep -q "<url type=\"help\">https://" "$metainfo"'
if command -v appstreamcli >/dev/null; then
  # The installed tree as a whole (metainfo, desktop entry, icons), pedantic hints included.
  # The one hint left is about the capitals in the id, which is also the desktop entry's
  # name, the bus name and the data folders' name, so it stays.
  appstreamcli validate-tree --pedantic --no-net "$root" >"$dir/appstream.log" 2>&1 || true
  check "appstreamcli validate-tree --pedantic" \
    '[ -z "$(grep -E "^ *[EWIP]: " "$dir/appstream.log" | grep -v "P: ru.vestrel.Desktop:[0-9]*: cid-contains-uppercase-letter ru.vestrel.Desktop$")" ] &&
     grep -q "Validation was successful" "$dir/appstream.log" || { cat "$dir/appstream.log"; false; }'
else
  echo "skipped: appstreamcli is not installed"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
