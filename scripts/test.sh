#!/usr/bin/env bash
# Installs what is needed, builds both targets and runs every test: natively, then the Windows
# build under Wine, then the fuzz targets for a short while. Each part runs even when another
# failed, and says how it ended; the script fails when any part fails (a failing test, a run that
# executes no test, or a fuzz finding).
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh || { echo "test: scripts/setup.sh failed" >&2; exit 1; }

native() {
  cmake --preset linux >/dev/null &&
    cmake --build --preset linux &&
    ctest --preset linux
}

windows() {
  bash scripts/windows-deps.sh &&
    cmake --preset windows >/dev/null &&
    cmake --build --preset windows &&
    bash scripts/with-wine.sh ctest --preset windows
}

# The readers of outside input under libFuzzer, each for a bounded time.
fuzz() {
  bash scripts/fuzz.sh
}

# Ctrl-C stops the whole run, not only the half that is running.
trap 'exit 130' INT
trap 'exit 143' TERM

results=()
failed=0
for half in native windows fuzz; do
  echo "== $half: build and tests"
  start=$SECONDS
  if "$half"; then
    results+=("$half: passed ($((SECONDS - start)) s)")
  else
    results+=("$half: FAILED ($((SECONDS - start)) s)")
    failed=1
  fi
done

echo "== results"
printf '  %s\n' "${results[@]}"
exit "$failed"
