#!/usr/bin/env bash
# Installs what building and testing both targets needs on Debian 12, from Debian's own archive.
set -euo pipefail
cd "$(dirname "$0")"

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
say() { echo "setup: $*"; }
die() { echo "setup: $*" >&2; exit 1; }

packages=(
  g++ cmake ninja-build pkg-config dpkg-dev git ca-certificates
  googletest libgtest-dev libbenchmark-dev nlohmann-json3-dev libyaml-dev libsodium-dev
  libzip-dev libcurl4-openssl-dev libssl-dev libbrotli-dev brotli
  libgtk-3-dev libwebkit2gtk-4.1-dev
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64 libgnutls30
  autoconf automake libtool
  xvfb xauth openbox chromium
  openssl osslsigncode minisign python3
  clang-19 libclang-rt-19-dev llvm-19
  nsis
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# The page tests run on Node.js and npm: Debian's, unless the machine already has its own.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)

# The Windows-only libraries are built from Debian's source packages, fetched from the archive the
# machine already uses: its Debian entries, copied as deb-src entries, unless it has source entries.
apt_sources=/etc/apt/sources.list.d
one_line=(/etc/apt/sources.list "$apt_sources"/*.list)
deb822=("$apt_sources"/*.sources)
if ! bash deb-src-entries.sh exists "${one_line[@]}" "${deb822[@]}"; then
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || die "/etc/os-release names no release (VERSION_CODENAME)"
  list=$(bash deb-src-entries.sh entries "$codename" "${one_line[@]}")
  stanzas=$(bash deb-src-entries.sh entries "$codename" "${deb822[@]}")
  if [ -z "$list$stanzas" ]; then
    die "no apt entry for Debian $codename in /etc/apt/sources.list*: add a deb-src entry for your Debian mirror"
  fi
  if [ -n "$list" ]; then
    say "adding deb-src entries to $apt_sources/ovisk-deb-src.list"
    printf '%s\n' "$list" | $SUDO tee "$apt_sources/ovisk-deb-src.list"
  fi
  if [ -n "$stanzas" ]; then
    say "adding deb-src entries to $apt_sources/ovisk-deb-src.sources"
    printf '%s\n' "$stanzas" | $SUDO tee "$apt_sources/ovisk-deb-src.sources"
  fi
  need_update=1
fi

if [ "${#missing[@]}" -gt 0 ] || [ -n "${need_update:-}" ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  if [ "${#missing[@]}" -gt 0 ]; then
    say "installing ${missing[*]}"
    $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
fi
