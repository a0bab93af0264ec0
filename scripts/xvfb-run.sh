#!/usr/bin/env bash
# Runs a command on a fresh Xvfb display (1280x800, 24-bit) with its own runtime folder, whether or
# not a display is already open. Used by the GUI tests and the run command.
set -euo pipefail
runtime=$(mktemp -d /tmp/ovisk-xvfb.XXXXXX)
chmod 700 "$runtime"
trap 'rm -rf "$runtime"' EXIT
export XDG_RUNTIME_DIR="$runtime"
# No session bus here: keep GLib and WebKit from looking for one or for accessibility.
export NO_AT_BRIDGE=1
export GTK_A11Y=none
# -noreset: by default the server resets when its last client leaves, and a program that connects
# during the reset gets "cannot open display".
xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp -noreset" "$@"
