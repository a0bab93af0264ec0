#!/usr/bin/env bash
# Installs what building and testing both targets needs on Debian 12.
set -euo pipefail

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

packages=(
  g++ cmake ninja-build pkg-config dpkg-dev git ca-certificates
  googletest libgtest-dev libbenchmark-dev nlohmann-json3-dev libyaml-dev libsodium-dev
  libzip-dev libcurl4-openssl-dev libbrotli-dev brotli
  libgtk-3-dev libwebkit2gtk-4.1-dev
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64 libgnutls30
  autoconf automake libtool
  xvfb xauth openbox chromium
  openssl osslsigncode
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

# Source packages of the Windows-only libraries come from the same archive.
if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
  $SUDO tee /etc/apt/sources.list.d/ovisk-deb-src.sources >/dev/null <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  need_update=1
fi

if [ "${#missing[@]}" -gt 0 ] || [ -n "${need_update:-}" ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  if [ "${#missing[@]}" -gt 0 ]; then
    $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
fi
