#!/usr/bin/env bash
# Runs the bootstrap page's browser tests (node --test, playwright-core, Debian's chromium).
# Fails when a test fails and when no test ran at all.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
tests="$root/desktop/bootstrap/tests"
chromium="${OVISK_CHROMIUM:-/usr/bin/chromium}"

if [ ! -x "$chromium" ]; then
  echo "test-bootstrap-page: $chromium not found (scripts/setup.sh installs chromium)" >&2
  exit 1
fi

cd "$tests"

# Install again only when the lock file changed since the last install.
stamp="node_modules/.installed-package-lock.json"
if ! cmp -s package-lock.json "$stamp" 2>/dev/null; then
  npm ci --no-audit --no-fund --loglevel=error >/dev/null
  cp package-lock.json "$stamp"
fi

report="$(mktemp)"
trap 'rm -f "$report"' EXIT

status=0
OVISK_CHROMIUM="$chromium" node --test --test-reporter=tap --test-reporter-destination=stdout \
  --test-reporter=tap --test-reporter-destination="$report" || status=$?

ran="$(sed -n 's/^# tests \([0-9][0-9]*\)$/\1/p' "$report" | tail -n 1)"
if [ "${ran:-0}" -eq 0 ]; then
  echo "test-bootstrap-page: no test ran" >&2
  exit 1
fi
exit "$status"
