#!/usr/bin/env bash
# Installs what is needed, builds the host for Linux and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset linux >/dev/null
cmake --build --preset linux --target ovisk-desktop
exec build/linux/desktop/host/ovisk-desktop "$@"
