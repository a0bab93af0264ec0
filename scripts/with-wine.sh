#!/usr/bin/env bash
# Runs CMD with a private Wine prefix whose wineserver is started before and stopped after, and
# exits with CMD's exit code. Usage: scripts/with-wine.sh CMD [ARG...]
# e.g. scripts/with-wine.sh ctest --test-dir build-windows -j 8
#
# Without a running wineserver, the first Windows program starts Wine's services, which keep
# ctest's output pipe open: ctest then never ends.
# The prefix lies in OVISK_WINEPREFIX (kept, so later runs skip Wine's ~10 s first start; one run
# at a time per folder) or else in a fresh temporary folder (removed afterwards).
set -euo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 CMD [ARG...]" >&2
  exit 2
fi
for tool in wine wineserver; do
  command -v "$tool" >/dev/null || { echo "with-wine: '$tool' is missing: run scripts/setup.sh" >&2; exit 2; }
done

if [ -n "${OVISK_WINEPREFIX:-}" ]; then
  mkdir -p "$OVISK_WINEPREFIX"
  WINEPREFIX=$(cd "$OVISK_WINEPREFIX" && pwd)
  temporary=""
else
  WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/ovisk-wine.XXXXXX")
  temporary=$WINEPREFIX
fi
export WINEPREFIX
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

child=""
stop_wine() {
  if [ -n "$child" ]; then
    kill -TERM "$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
  fi
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  if [ -n "$temporary" ]; then rm -rf "$temporary"; fi
}
trap stop_wine EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

wineserver -p
wine wineboot >/dev/null 2>&1 || { echo "with-wine: wineboot failed in $WINEPREFIX" >&2; exit 1; }

# In the background so that a signal reaches the traps at once; stdin stays CMD's.
"$@" <&0 &
child=$!
status=0
wait "$child" || status=$?
child=""
exit "$status"
