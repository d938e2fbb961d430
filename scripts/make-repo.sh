#!/bin/sh
# The signed apt repository the installed app is updated from.
#
#   make-repo.sh <secret key> <out dir> <.deb>...
#     writes <out dir>: pool/ with the packages, dists/stable/main/binary-<arch>/Packages
#     (plain, .gz, .xz), dists/stable/Release with InRelease and Release.gpg signed by the
#     key, and the public key beside them (vestrel-archive-keyring.gpg and .asc).
#   make-repo.sh --public-key <secret key> <out file>
#     writes the armored public part of the key, which the .deb carries.
#   make-repo.sh --sign-rpm <secret key> <.rpm>...
#     signs the .rpm files with the key (rpm -K checks them once the key is imported).
#
# The key is an armored OpenPGP secret key kept outside the source tree; it is imported into
# a scratch GnuPG home that is removed afterwards. A passphrase, if the key has one, is read
# from the file REPO_KEY_PASSPHRASE_FILE names. Each package must trust the key it is signed
# with (its keyring in /usr/share/keyrings), or apt on the machines that have it installed
# would refuse every later update.
set -eu
suite=stable
component=main
keyring_in_package=./usr/share/keyrings/vestrel-archive-keyring.gpg

die() { echo "make-repo: $*" >&2; exit 1; }
gnupghome=$(mktemp -d)
cleanup() {
  gpgconf --homedir "$gnupghome" --kill gpg-agent 2>/dev/null || true
  rm -rf "$gnupghome"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM
export GNUPGHOME="$gnupghome"
gpg_bin=$(command -v gpg) || die "gpg is not installed"
gpg() { "$gpg_bin" --batch --quiet --no-tty "$@"; }

mode=repo
case ${1:-} in
  --public-key) mode=public; shift ;;
  --sign-rpm) mode=rpm; shift ;;
esac
[ $# -ge 2 ] || die "usage: make-repo.sh <secret key> <out dir> <.deb>... | --public-key <secret key> <out file> | --sign-rpm <secret key> <.rpm>..."
key=$1 out=$2
shift 2
[ -r "$key" ] || die "cannot read the key $key"
gpg --import "$key" 2>"$gnupghome/import.log" || { cat "$gnupghome/import.log" >&2; die "cannot import $key"; }
# The primary key's fingerprint names the key; apt checks the signature against it.
fpr=$(gpg --with-colons --list-secret-keys | awk -F: '$1 == "sec" { want = 1 } want && $1 == "fpr" { print $10; exit }')
[ -n "$fpr" ] || die "$key holds no secret key"

passphrase_file=""
if [ -n "${REPO_KEY_PASSPHRASE_FILE:-}" ]; then
  passphrase_file=$(realpath "$REPO_KEY_PASSPHRASE_FILE")
fi
sign() {
  if [ -n "$passphrase_file" ]; then
    gpg --pinentry-mode loopback --passphrase-file "$passphrase_file" --local-user "$fpr" \
      --digest-algo SHA512 "$@"
  else
    gpg --local-user "$fpr" --digest-algo SHA512 "$@"
  fi
}

if [ $mode = rpm ]; then
  set -- "$out" "$@"
  extra="--batch --no-tty"
  [ -z "$passphrase_file" ] || extra="$extra --pinentry-mode loopback --passphrase-file $passphrase_file"
  rpmsign --addsign --define "__gpg $gpg_bin" --define "_gpg_name $fpr" \
    --define "_gpg_path $GNUPGHOME" \
    --define "_gpg_sign_cmd_extra_args $extra" "$@" >/dev/null
  # Signing rewrites the file: a checksum written beside it by cpack must follow.
  for rpmfile in "$@"; do
    if [ -f "$rpmfile.sha256" ]; then
      (cd "$(dirname "$rpmfile")" && sha256sum "$(basename "$rpmfile")") >"$rpmfile.sha256"
    fi
  done
  echo "signed by $fpr: $*"
  exit 0
fi
if [ $mode = public ]; then
  gpg --armor --export "$fpr" >"$out.tmp"
  mv "$out.tmp" "$out"
  exit 0
fi

[ $# -ge 1 ] || die "no .deb given"
arch=""
for deb in "$@"; do
  [ -f "$deb" ] || die "no such package: $deb"
  a=$(dpkg-deb -f "$deb" Architecture)
  [ -z "$arch" ] || [ "$arch" = "$a" ] || die "packages of more than one architecture: $arch, $a"
  arch=$a
  trusted=$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - "$keyring_in_package" 2>/dev/null |
    "$gpg_bin" --batch --no-options --with-colons --show-keys 2>/dev/null |
    awk -F: '$1 == "fpr" { print $10 }') || true
  echo "$trusted" | grep -qx "$fpr" ||
    die "$deb does not trust the key $fpr (build it with make package REPO_KEY=$key)"
done

rm -rf "$out"
binary=dists/$suite/$component/binary-$arch
mkdir -p "$out/pool/$component/v/vestrel" "$out/$binary"
cp "$@" "$out/pool/$component/v/vestrel/"
cd "$out"
apt-ftparchive packages pool >"$binary/Packages"
gzip -9nk "$binary/Packages"
xz -k "$binary/Packages"
apt-ftparchive \
  -o APT::FTPArchive::Release::Origin=Vestrel \
  -o APT::FTPArchive::Release::Label=Vestrel \
  -o APT::FTPArchive::Release::Suite=$suite \
  -o APT::FTPArchive::Release::Codename=$suite \
  -o APT::FTPArchive::Release::Architectures=$arch \
  -o APT::FTPArchive::Release::Components=$component \
  -o "APT::FTPArchive::Release::Description=Vestrel desktop app" \
  release "dists/$suite" >"$gnupghome/Release"
mv "$gnupghome/Release" "dists/$suite/Release"
# InRelease for apt, the detached Release.gpg for older clients.
sign --clearsign --output "dists/$suite/InRelease" "dists/$suite/Release"
sign --armor --detach-sign --output "dists/$suite/Release.gpg" "dists/$suite/Release"
gpg --export "$fpr" >vestrel-archive-keyring.gpg
gpg --armor --export "$fpr" >vestrel-archive-keyring.asc
echo "apt repository: $(pwd) (signed by $fpr)"
