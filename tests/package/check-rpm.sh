#!/bin/sh
# Builds the .rpm from the build tree and checks it against the .deb the package test made:
# the same files with the same modes (less what only the .deb carries), requirements that
# are the binary's sonames rather than one distribution's package names, the header's
# fields in English and Russian, the signature scripts/make-repo.sh adds (with a throwaway
# key), rpmlint, and an install into a scratch root (rpm --root, without the requirements,
# which that root lacks) that erases without a trace.
# Usage: check-rpm.sh <cpack> <CPackConfig.cmake> <make-repo.sh> <folder with the .deb> <dir>
# Exits 77 (skipped) when the rpm tools are missing; make deps installs them.
set -eu
cpack=$1 config=$2 make_repo=$3 debdir=$4 dir=$5
for tool in rpmbuild rpm rpmsign rpmlint gpg gpgconf; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed (make deps installs it)"; exit 77; }
done
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() { if eval "$2"; then echo "ok: $1"; else fail "$1"; fi; }

rm -rf "$dir"
mkdir -p "$dir/home"
# In a home of its own, to see that building leaves nothing in the builder's (rpm's default
# database is ~/.rpmdb).
HOME="$dir/home" "$cpack" --config "$config" -G RPM -B "$dir" >"$dir/cpack.log" 2>&1 || {
  cat "$dir/cpack.log"
  echo "FAIL: cpack"
  exit 1
}
set -- "$dir"/vestrel-*.rpm
[ -f "$1" ] || { echo "FAIL: no .rpm in $dir"; exit 1; }
rpmfile=$1
set -- "$debdir"/vestrel_*.deb
[ -f "$1" ] || { echo "FAIL: no .deb in $debdir"; exit 1; }
deb=$1
echo "package: $rpmfile"
check "nothing left in the builder's home" '[ -z "$(ls -A "$dir/home")" ]'

q() { rpm -qp --qf "$1" "$rpmfile" 2>/dev/null; }
version=$(dpkg-deb -f "$deb" Version)
check "name" '[ "$(q "%{NAME}")" = vestrel ]'
check "version and release as the .deb's" '[ "$(q "%{VERSION}-%{RELEASE}")" = "$version" ]'
check "license" '[ "$(q "%{LICENSE}")" = LicenseRef-proprietary ]'
check "url" '[ "$(q "%{URL}")" = https://vestrel.ru ]'
check "summary in English" '[ "$(LANGUAGE=C q "%{SUMMARY}")" = "Homework assistant for pupils" ]'
check "summary in Russian" '[ "$(LANGUAGE=ru q "%{SUMMARY}")" = "Помощник с домашними заданиями" ]'
check "description in Russian" 'LANGUAGE=ru q "%{DESCRIPTION}" | grep -q "^Приложение сервиса Вестрел"'
check "changelog names this release" \
  'rpm -qp --changelog "$rpmfile" | grep -q "^- Release ${version%-*}\.$"'
check "not relocatable" '[ "$(q "%{PREFIXES}")" = "(none)" ]'

# rpmbuild reads the requirements off the binary: sonames, which ALT and RED OS resolve to
# their own package names. Nothing else may creep in.
rpm -qpR "$rpmfile" >"$dir/requires" 2>/dev/null
check "requires WebKitGTK by soname" 'grep -qx "libwebkit2gtk-4\.1\.so\.0()(64bit)" "$dir/requires"'
check "requires GTK 3 by soname" 'grep -qx "libgtk-3\.so\.0()(64bit)" "$dir/requires"'
check "requires nothing but sonames and rpm's own" \
  '! grep -Ev "^(rpmlib\(.*\)|rtld\(GNU_HASH\)|[A-Za-z0-9_.+-]+\.so(\.[0-9]+)*(\(.*\))*)( .*)?$" "$dir/requires"'

# The same files with the same modes; only the .deb carries the Debian changelog and, when
# the build has a repository key, the apt source and that key.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $1, $6 }' | sort >"$dir/deb.files"
q '[%{FILEMODES:perms} %{FILENAMES}\n]' | awk '$1 !~ /^d/' | sort >"$dir/rpm.files"
grep -Ev " /usr/share/doc/vestrel/changelog\.Debian\.gz$| /etc/apt/sources\.list\.d/vestrel\.sources$| /usr/share/keyrings/vestrel-archive-keyring\.gpg$" \
  "$dir/deb.files" >"$dir/deb.common" || true
check "the .deb's files" 'diff -u "$dir/deb.common" "$dir/rpm.files"'
check "the program is among them" 'grep -qx -- "-rwxr-xr-x /usr/bin/vestrel" "$dir/rpm.files"'
# Folders the system and the desktop own stay theirs; the package owns only its own.
q '[%{FILEMODES:perms} %{FILENAMES}\n]' | awk '$1 ~ /^d/ { print $2 }' >"$dir/rpm.dirs"
check "owns only its own folders" '[ "$(cat "$dir/rpm.dirs")" = /usr/share/doc/vestrel ]'

export GNUPGHOME="$dir/gnupg"
mkdir -m 700 "$GNUPGHOME"
trap 'gpgconf --kill gpg-agent 2>/dev/null || true' EXIT
gpg --batch --quiet --passphrase '' --quick-gen-key "Vestrel test packages <rpm@vestrel.invalid>" ed25519 sign never
gpg --batch --armor --export-secret-keys rpm@vestrel.invalid >"$dir/key.asc"
gpg --batch --armor --export rpm@vestrel.invalid >"$dir/public.asc"
# make package signs the same way; that too leaves nothing in the builder's home.
mkdir -p "$dir/sign-home"
check "signs" 'HOME="$dir/sign-home" "$make_repo" --sign-rpm "$dir/key.asc" "$rpmfile" >"$dir/sign.log" 2>&1 || { cat "$dir/sign.log"; false; }'
check "signing left nothing in the builder's home" '[ -z "$(ls -A "$dir/sign-home")" ]'
check "checksum file follows the signed package" \
  '(cd "$dir" && sha256sum --quiet -c "$(basename "$rpmfile").sha256")'

# rpmlint checks the signature against the keys rpm trusts, which Debian's rpm keeps in the
# home folder: a scratch one that trusts the throwaway key.
mkdir -p "$dir/home"
HOME=$dir/home rpm --import "$dir/public.asc"
HOME=$dir/home rpmlint "$rpmfile" >"$dir/rpmlint.log" 2>&1 || true
check "rpmlint shows no errors" '! grep -q " E: " "$dir/rpmlint.log" || { cat "$dir/rpmlint.log"; false; }'

root=$dir/root
mkdir -p "$root"
# Debian's rpm keeps its database in the home folder; a scratch root keeps one of its own.
rpmr() { rpm --root "$root" --dbpath /var/lib/rpm "$@"; }
rpmr --initdb
check "signature checks out with the key imported" \
  'rpmr --import "$dir/public.asc" && rpmr -K "$rpmfile" | grep -Eq ": digests signatures OK$"'
check "installs into a scratch root" \
  'rpmr --nodeps -i "$rpmfile" >"$dir/install.log" 2>&1 || { cat "$dir/install.log"; false; }'
check "installed files are what the package says" 'rpmr -V --nodeps vestrel'
check "program installed" '[ -x "$root/usr/bin/vestrel" ]'
check "erases" 'rpmr -e --nodeps vestrel'
check "erase leaves no file of the package" \
  '[ -z "$(find "$root" -mindepth 1 -path "$root/var/lib/rpm" -prune -o -type f -print)" ]'
check "erase leaves no folder of the package" '[ ! -e "$root/usr/share/doc/vestrel" ]'
check "the package is gone" '! rpmr -q vestrel >/dev/null'

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
