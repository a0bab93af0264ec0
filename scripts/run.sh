#!/usr/bin/env bash
# Installs what is needed, builds the host for Linux and runs it with the stand-in sidecar in a
# throwaway profile: its own HOME and XDG folders, seeded with a demo project folder as the
# recent project, so the window goes from the bootstrap page to the runtime's page. Without a
# display the host runs on Xvfb: a screenshot of its window is saved once the runtime's page
# shows, then the window is closed as a user would close it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset linux >/dev/null
# The host by its file: Ninja's bare name "ovisk-desktop" also names the test variant's program
# (variants/test/ovisk-desktop), and a fresh build folder would then lack this one.
cmake --build --preset linux --target desktop/host/ovisk-desktop ovisk-stand-in-sidecar ovisk-x11
host=$PWD/build/linux/desktop/host/ovisk-desktop

profile=$(mktemp -d /tmp/ovisk-profile.XXXXXX)
trap 'rm -rf "$profile"' EXIT
mkdir -p "$profile/home" "$profile/data" "$profile/config" "$profile/demo-project"
export HOME="$profile/home" XDG_DATA_HOME="$profile/data" XDG_CONFIG_HOME="$profile/config"
export OVISK_DESKTOP_SIDECAR=$PWD/build/linux/desktop/testing/ovisk-stand-in-sidecar
unset OVISK_CONFIG_DIR OVISK_STAND_IN_SCRIPT
state_dir="$XDG_DATA_HOME/com.oviskhq.ovisk.desktop.runtime/windows"
mkdir -p "$state_dir"
cat > "$state_dir/host-state.json" <<JSON
{
  "desktopInstallId": "com-oviskhq-ovisk-desktop-runtime-windows",
  "recentProject": "$profile/demo-project",
  "nextSidecarGeneration": 0
}
JSON

if [ -n "${DISPLAY:-}" ]; then
  "$host" "$@"
  exit
fi

shot=${OVISK_SCREENSHOT:-build/linux/ovisk-window.png}
export OVISK_RUN_HOST="$host" OVISK_RUN_SHOT="$shot"
bash scripts/xvfb-run.sh bash -c '
  "$OVISK_RUN_HOST" & host=$!
  build/linux/desktop/shell/ovisk-x11 screenshot "$OVISK_RUN_SHOT" ovisk 60 || { kill $host; exit 1; }
  sleep 6  # the bootstrap page starts the runtime and the window shows its page
  build/linux/desktop/shell/ovisk-x11 screenshot "$OVISK_RUN_SHOT"
  echo "screenshot of the window: $OVISK_RUN_SHOT"
  build/linux/desktop/shell/ovisk-x11 close ovisk
  wait $host
'
