#!/usr/bin/env bash
# Unpacks the distribution's signed and unsigned boot images into DIR for the
# real-image tests. Packages are downloaded and unpacked, never installed.
#
# DIR/<package>/...   the unpacked package trees
# DIR/pairs.txt       "signed<TAB>unsigned" paths (relative to DIR) of images
#                     built from the same source version: the unsigned build
#                     of each signed image
set -euo pipefail

dir=${1:?usage: fetch_efi_fixtures.sh DIR}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# apt fetches as its own user where it may write.
chown _apt "$work" 2>/dev/null || true
cd "$work"

if ! apt-cache show shim-signed >/dev/null 2>&1; then
  apt-get update -q
fi

# The signed first-stage loader takes its fallback and key-manager images from
# a helper package, and the signed boot loader's unsigned build lives in the
# boot loader's module package ("monolithic" images).
apt-get download -q shim-signed shim-helpers-amd64-signed grub-efi-amd64-signed systemd-boot-efi

# The version of SOURCE that DEB was built from, from its Built-Using field.
built_using() {
  dpkg-deb -f "$1" Built-Using | tr ',' '\n' |
    sed -n "s/^ *$2 *(= *\([^)]*\)).*/\1/p" | head -n 1
}

# Downloads PACKAGE at exactly VERSION; prints 1 when it did, 0 when it had to
# take the archive's candidate instead (then no pair is recorded for it).
download_matching() {
  local package=$1 version=$2
  if [[ -n $version ]] && apt-get download -q "$package=$version" >&2; then
    echo 1
  else
    echo "warning: $package=$version not available; taking the candidate, no pairs" >&2
    apt-get download -q "$package" >&2
    echo 0
  fi
}

shim_version=$(built_using shim-signed_*.deb shim)
helpers_version=$(built_using shim-helpers-amd64-signed_*.deb shim)
grub_version=$(built_using grub-efi-amd64-signed_*.deb grub2)
shim_matched=$(download_matching shim-unsigned "$shim_version")
grub_matched=$(download_matching grub-efi-amd64-bin "$grub_version")

for deb in ./*.deb; do
  package=$(dpkg-deb -f "$deb" Package)
  rm -rf "${dir:?}/$package"
  mkdir -p "$dir/$package"
  dpkg-deb -x "$deb" "$dir/$package"
  echo "$package $(dpkg-deb -f "$deb" Version)" >&2
done

# Pairs each signed image with the file of the same name, less ".signed", in
# the unsigned package.
pairs=$dir/pairs.txt
: >"$pairs"
add_pairs() {
  local signed_package=$1 unsigned_dir=$2 matched=$3
  [[ $matched == 1 ]] || return 0
  local signed base unsigned
  while IFS= read -r signed; do
    base=$(basename "$signed" .signed)
    unsigned=$(find "$dir/$unsigned_dir" -type f -name "$base" | head -n 1)
    if [[ -n $unsigned ]]; then
      printf '%s\t%s\n' "${signed#"$dir"/}" "${unsigned#"$dir"/}" >>"$pairs"
    fi
  done < <(find "$dir/$signed_package" -type f -name '*.efi.signed' | sort)
}
add_pairs shim-signed shim-unsigned "$shim_matched"
if [[ $helpers_version == "$shim_version" ]]; then
  add_pairs shim-helpers-amd64-signed shim-unsigned "$shim_matched"
fi
add_pairs grub-efi-amd64-signed grub-efi-amd64-bin "$grub_matched"

echo "$(find "$dir" -type f \( -name '*.efi' -o -name '*.efi.signed' -o -name '*.efi.stub' \) | wc -l) images," \
  "$(wc -l <"$pairs") signed/unsigned pairs in $dir" >&2
