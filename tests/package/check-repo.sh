#!/bin/sh
# The signed apt repository, end to end and without a network: two .debs (0.0.1 and 0.0.2)
# packed from the build tree for a throwaway key and a file:// repository, the repository
# written by scripts/make-repo.sh, 0.0.1 installed with dpkg into a scratch root, and apt
# run against that root alone (its own Dir settings; nothing of the machine's apt is read).
# The installed package's own apt source must show 0.0.2 as the upgrade; a repository whose
# Packages file was changed, whose Release was changed after signing, that another key
# signed or that is not signed at all must be refused, leaving 0.0.1 the candidate.
# Usage: check-repo.sh <cpack> <CPackConfig.cmake> <make-repo.sh> <dir>
# Exits 77 (skipped) when apt, dpkg or gpg tools are missing; make deps installs them.
set -eu
cpack=$1 config=$2 make_repo=$3 dir=$4
for tool in gpg gpgv gpgconf apt-ftparchive apt-get apt-cache dpkg dpkg-deb xz; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed (make deps installs it)"; exit 77; }
done
[ "$(id -u)" -eq 0 ] || { echo "skipped: installing into a scratch root with dpkg needs root"; exit 77; }
unshare -m true 2>/dev/null || { echo "skipped: no private mount namespace (unshare -m) here"; exit 77; }
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() { if eval "$2"; then echo "ok: $1"; else fail "$1"; fi; }

rm -rf "$dir"
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
export GNUPGHOME="$dir/gnupg"
mkdir -m 700 "$GNUPGHOME"
trap 'gpgconf --kill gpg-agent 2>/dev/null || true' EXIT

# Two throwaway keys: the repository's and a stranger's.
newkey() {
  gpg --batch --quiet --passphrase "" --quick-gen-key "$1" ed25519 sign never 2>"$dir/gpg.log" || { cat "$dir/gpg.log"; exit 1; }
  gpg --batch --armor --export-secret-keys "$1" >"$2"
}
newkey "Vestrel test repository <repo@vestrel.invalid>" "$dir/repo-key.asc"
newkey "Someone else <other@vestrel.invalid>" "$dir/other-key.asc"
"$make_repo" --public-key "$dir/repo-key.asc" "$dir/repo-public.asc"
check "public key file has no secret part" \
  '! gpg --batch --with-colons --show-keys "$dir/repo-public.asc" | grep -q "^sec:"'

repo=$dir/repo
pack() {
  "$cpack" --config "$config" -G DEB -B "$dir/deb-$1" -D CPACK_DEBIAN_PACKAGE_VERSION="$1" \
    -D CPACK_VESTREL_REPO_PUBLIC_KEY="$dir/repo-public.asc" -D CPACK_VESTREL_REPO_URL="file://$repo" \
    -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip >"$dir/cpack-$1.log" 2>&1 || { cat "$dir/cpack-$1.log"; exit 1; }
  set -- "$dir/deb-$1"/vestrel_*.deb
  [ -f "$1" ] || { echo "FAIL: no .deb"; exit 1; }
  echo "$1"
}
# Handed the secret key by mistake, packing stops rather than ship it. (CMake wraps its
# message where the file's path makes it long, so the words are read across lines.)
check "packing refuses a secret key" \
  '! "$cpack" --config "$config" -G DEB -B "$dir/deb-secret" -D CPACK_VESTREL_REPO_PUBLIC_KEY="$dir/repo-key.asc" \
     >"$dir/cpack-secret.log" 2>&1 &&
   tr -s " \n" " " <"$dir/cpack-secret.log" | grep -q "holds a secret key" &&
   [ -z "$(find "$dir/deb-secret" -maxdepth 1 -name "*.deb")" ]'
v1=$(pack 0.0.1)
v2=$(pack 0.0.2)

# What the .deb installs for apt.
sources=./etc/apt/sources.list.d/vestrel.sources
keyring=./usr/share/keyrings/vestrel-archive-keyring.gpg
member() { dpkg-deb --fsys-tarfile "$v1" | tar -xOf - "$1"; }
field() { member "$sources" | sed -n "s/^$1: //p"; }
check "apt source is deb822" '[ "$(field Types)" = deb ] && [ "$(field Suites)" = stable ] && [ "$(field Components)" = main ]'
check "apt source points at the repository" '[ "$(field URIs)" = "file://$repo" ]'
check "apt source trusts the keyring it installs" \
  '[ "$(field Signed-By)" = /usr/share/keyrings/vestrel-archive-keyring.gpg ]'
check "keyring is the repository key, public part only" \
  'member "$keyring" | gpg --batch --with-colons --show-keys | grep -q "^pub:" &&
   ! member "$keyring" | gpg --batch --with-colons --show-keys | grep -q "^sec:"'
check "apt source is no conffile, so removal takes it away" \
  '! dpkg-deb -I "$v1" conffiles >/dev/null 2>&1'
check "apt files are world-readable" \
  '[ "$(dpkg-deb -c "$v1" | awk "\$6 == \"$sources\" || \$6 == \"$keyring\" { print \$1 }" | sort -u)" = "-rw-r--r--" ]'

# The repository refuses to hold a package that would not trust its signature.
check "make-repo refuses a key the package does not trust" \
  '! "$make_repo" "$dir/other-key.asc" "$dir/wrong-repo" "$v2" >"$dir/wrong.log" 2>&1 && grep -q "does not trust" "$dir/wrong.log"'
"$make_repo" "$dir/repo-key.asc" "$repo" "$v2" >"$dir/make-repo.log" 2>&1 || { cat "$dir/make-repo.log"; exit 1; }
check "InRelease is signed by the repository key" \
  'gpgv --keyring "$repo/vestrel-archive-keyring.gpg" "$repo/dists/stable/InRelease" 2>/dev/null'
check "public key beside the repository" \
  '[ "$(gpg --with-colons --show-keys "$repo/vestrel-archive-keyring.asc" | grep "^fpr:" | head -n 1)" = \
     "$(member "$keyring" | gpg --with-colons --show-keys | grep "^fpr:" | head -n 1)" ]'
arch=$(dpkg --print-architecture)
check "Packages lists the .deb in the pool" \
  'grep -qx "Filename: pool/main/v/vestrel/$(basename "$v2")" "$repo/dists/stable/main/binary-$arch/Packages"'

# 0.0.1 installed into a scratch root, as dpkg does it.
root=$dir/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/apt/lists/partial" \
  "$root/var/cache/apt/archives/partial" "$root/etc/apt/apt.conf.d" "$root/etc/apt/preferences.d" \
  "$root/etc/apt/trusted.gpg.d" "$root/var/log/apt"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
dpkg --root="$root" --force-depends --force-script-chrootless -i "$v1" >"$dir/dpkg.log" 2>&1 || {
  cat "$dir/dpkg.log"
  exit 1
}
check "installed: apt source and keyring" \
  '[ -f "$root/etc/apt/sources.list.d/vestrel.sources" ] && [ -f "$root/usr/share/keyrings/vestrel-archive-keyring.gpg" ]'

# apt sees nothing but the scratch root. Signed-By names the keyring by its absolute path,
# so apt runs in a private mount namespace where the root's keyrings are the system's.
cat >"$dir/apt.conf" <<CONF
Dir "$root/";
Dir::State::status "$root/var/lib/dpkg/status";
Dir::Bin::dpkg "/bin/false";
APT::Architecture "$(dpkg --print-architecture)";
APT::Architectures { "$(dpkg --print-architecture)"; };
APT::Sandbox::User "root";
Acquire::Languages "none";
Debug::NoLocking "true";
CONF
apt_in_root() {
  APT_CONFIG="$dir/apt.conf" unshare -m sh -c \
    'mount --bind "$1/usr/share/keyrings" /usr/share/keyrings && shift && exec "$@"' sh "$root" "$@"
}
update() {
  rm -rf "$root/var/lib/apt/lists"
  mkdir -p "$root/var/lib/apt/lists/partial"
  apt_in_root apt-get -q update >"$dir/update.log" 2>&1
}
candidate() { apt_in_root apt-cache policy vestrel | sed -n 's/^ *Candidate: //p'; }
installed() { apt_in_root apt-cache policy vestrel | sed -n 's/^ *Installed: //p'; }

check "update from the signed repository" 'update && ! grep -q "^[WE]:" "$dir/update.log" || { cat "$dir/update.log"; false; }'
check "0.0.1 is installed" '[ "$(installed)" = 0.0.1-1 ]'
check "0.0.2 is the upgrade candidate" '[ "$(candidate)" = 0.0.2-1 ]'

# Each refused repository starts from the good one; apt must fail the update and keep
# 0.0.1 as the candidate.
good=$dir/repo.good
cp -a "$repo" "$good"
packages=$repo/dists/stable/main/binary-$arch/Packages
resign() { gpg --batch --quiet --yes --local-user "$1" --clearsign --output "$repo/dists/stable/InRelease" "$repo/dists/stable/Release"; }
for case in tampered-packages changed-release other-key unsigned; do
  rm -rf "$repo"
  cp -a "$good" "$repo"
  case $case in
    tampered-packages)
      # A mirror that offers another build under a version of its choosing.
      sed -i 's/^Version: 0.0.2-1$/Version: 0.0.3-1/' "$packages"
      rm -f "$packages.gz" "$packages.xz"
      gzip -9nk "$packages"
      xz -k "$packages"
      expect="Hash Sum mismatch|unexpected size" ;;
    changed-release)
      sed -i 's/^Suite: stable$/Suite: stable-x/' "$repo/dists/stable/InRelease"
      rm -f "$repo/dists/stable/Release.gpg"
      expect="BADSIG|not signed|invalid" ;;
    other-key)
      rm -f "$repo/dists/stable/Release.gpg"
      resign "other@vestrel.invalid"
      expect="NO_PUBKEY|not signed" ;;
    unsigned)
      rm -f "$repo/dists/stable/InRelease" "$repo/dists/stable/Release.gpg"
      expect="not signed" ;;
  esac
  if update; then
    fail "$case: update succeeded"
    cat "$dir/update.log"
  elif ! grep -Eq "$expect" "$dir/update.log"; then
    fail "$case: refused for another reason than expected ($expect)"
    cat "$dir/update.log"
  else
    echo "ok: $case: refused: $(grep -Em 1 "$expect" "$dir/update.log")"
  fi
  check "$case: 0.0.1 stays the candidate" '[ "$(candidate)" = 0.0.1-1 ]'
done

# Removing the package takes the apt source and the key with it.
dpkg --root="$root" --force-depends --force-script-chrootless -r vestrel >"$dir/dpkg.log" 2>&1 || cat "$dir/dpkg.log"
check "removal takes the apt source and the keyring" \
  '[ ! -e "$root/etc/apt/sources.list.d/vestrel.sources" ] && [ ! -e "$root/usr/share/keyrings/vestrel-archive-keyring.gpg" ]'

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
