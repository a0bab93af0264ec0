#!/usr/bin/env bash
# Installs what is needed, builds both targets and runs every test: natively, then the Windows
# build under Wine. Fails when a test fails or when a run executes no test.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
bash scripts/windows-deps.sh

cmake --preset linux >/dev/null
cmake --build --preset linux
ctest --preset linux

cmake --preset windows >/dev/null
cmake --build --preset windows
bash scripts/with-wine.sh ctest --preset windows

# The readers of outside input under libFuzzer, each for a bounded time (scripts/fuzz.sh).
bash scripts/fuzz.sh
