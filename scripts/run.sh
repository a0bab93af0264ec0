#!/usr/bin/env bash
# Installs what is needed, builds the host for Linux and runs it. Without a display the host runs
# on Xvfb: a screenshot of its window is saved once the bootstrap page shows, then the window is
# closed as a user would close it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset linux >/dev/null
cmake --build --preset linux --target ovisk-desktop ovisk-x11
host=build/linux/desktop/host/ovisk-desktop

if [ -n "${DISPLAY:-}" ]; then
  exec "$host" "$@"
fi

shot=${OVISK_SCREENSHOT:-build/linux/ovisk-window.png}
export OVISK_RUN_HOST="$host" OVISK_RUN_SHOT="$shot"
exec bash scripts/xvfb-run.sh bash -c '
  "$OVISK_RUN_HOST" & host=$!
  build/linux/desktop/shell/ovisk-x11 screenshot "$OVISK_RUN_SHOT" ovisk 60 || { kill $host; exit 1; }
  sleep 4  # the web view paints the bootstrap page
  build/linux/desktop/shell/ovisk-x11 screenshot "$OVISK_RUN_SHOT"
  echo "screenshot of the window: $OVISK_RUN_SHOT"
  build/linux/desktop/shell/ovisk-x11 close ovisk
  wait $host
'
