#!/usr/bin/env bash
# Cases of scripts/deb-src-entries.sh: apt source files in, the deb-src entries (or the answer to
# "exists") out, compared as exact texts.
set -uo pipefail
script="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/deb-src-entries.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
cases=0

# check NAME EXPECTED_STATUS EXPECTED_OUTPUT -- ARGS (file names are relative to the work folder)
check() {
  local name=$1 want_status=$2 want=$3
  shift 4
  local got status
  got=$(cd "$work" && bash "$script" "$@" 2>&1)
  status=$?
  cases=$((cases + 1))
  if [ "$status" != "$want_status" ] || [ "$got" != "$want" ]; then
    failures=$((failures + 1))
    printf 'not ok - %s\n  status %s (want %s)\n  got:\n%s\n  want:\n%s\n' "$name" "$status" "$want_status" "$got" "$want"
  else
    printf 'ok - %s\n' "$name"
  fi
}
put() { mkdir -p "$work/$(dirname "$1")"; cat > "$work/$1"; }

# A fresh Debian 12 image: deb822, main archive and security archive, a third-party archive.
put image/debian.sources <<'SRC'
Types: deb
# http://snapshot.debian.org/archive/debian/20250520T000000Z
URIs: http://mirror.example/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://mirror.example/debian-security
Suites: bookworm-security
Components: main contrib
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
put image/vendor.sources <<'SRC'
Types: deb
URIs: https://vendor.example/node_20.x
Suites: nodistro
Components: main
Signed-By: /usr/share/keyrings/vendor.gpg
SRC
check "deb822: each Debian stanza copied as deb-src, other archives left out" 0 "$(cat <<'OUT'
Types: deb-src
URIs: http://mirror.example/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://mirror.example/debian-security
Suites: bookworm-security
Components: main contrib
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
OUT
)" -- entries bookworm image/debian.sources image/vendor.sources
check "deb822 without deb-src: none exists" 1 "" -- exists image/debian.sources image/vendor.sources

# mmdebstrap and older installs: one-line entries with options, comments, a mixed suite list.
put oneline/sources.list <<'SRC'
# the archive
deb http://mirror.example/debian bookworm main non-free-firmware
deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg]  http://mirror.example/debian   bookworm-updates main # trailing
#deb-src http://mirror.example/debian bookworm main
deb [ check-valid-until=no ] http://snapshot.example/archive/debian/20250520T000000Z bookworm main
deb http://deb.vendor.example/debian bookwormish main
deb https://download.vendor.example/linux/debian trixie stable
SRC
check "one-line: options, URIs, suites and components kept; comments and other releases dropped" 0 "$(cat <<'OUT'
deb-src http://mirror.example/debian bookworm main non-free-firmware
deb-src [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://mirror.example/debian bookworm-updates main
deb-src [ check-valid-until=no ] http://snapshot.example/archive/debian/20250520T000000Z bookworm main
OUT
)" -- entries bookworm oneline/sources.list
check "a commented deb-src line is no entry" 1 "" -- exists oneline/sources.list

put exists/sources.list <<'SRC'
deb http://mirror.example/debian bookworm main
  deb-src http://mirror.example/debian bookworm main
SRC
check "one-line deb-src exists" 0 "" -- exists exists/sources.list

# deb822 details: field case, a continuation line, an inline key, disabled stanzas, no final newline.
put details/a.sources <<'SRC'
types: deb deb-src
uris: http://mirror.example/debian
suites: bookworm
components: main
enabled: no

Types: deb
URIs: http://mirror.example/debian
  http://other.example/debian
Suites: bookworm
 sid bookworm-backports
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mQINBGPL0BUBEADmW5NdOOHwPIJlgPu6JDcKw/NZJPR8lsD9K7UgrTcn
 -----END PGP PUBLIC KEY BLOCK-----
SRC
printf 'Types: deb\nURIs: http://x.example/debian\nSuites: bookworm\nComponents: main' > "$work/details/b.sources"
check "deb822: continuation lines and inline keys kept, disabled stanzas skipped" 0 "$(cat <<'OUT'
Types: deb-src
URIs: http://mirror.example/debian
  http://other.example/debian
Suites: bookworm bookworm-backports
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mQINBGPL0BUBEADmW5NdOOHwPIJlgPu6JDcKw/NZJPR8lsD9K7UgrTcn
 -----END PGP PUBLIC KEY BLOCK-----

Types: deb-src
URIs: http://x.example/debian
Suites: bookworm
Components: main
OUT
)" -- entries bookworm details/a.sources details/b.sources
check "a disabled deb-src stanza is no entry" 1 "" -- exists details/a.sources
put enabled/c.sources <<'SRC'
Types: deb-src
URIs: http://mirror.example/debian
Suites: bookworm
Components: main
Enabled: yes
SRC
check "an enabled deb-src stanza exists" 0 "" -- exists details/a.sources enabled/c.sources

check "no Debian entry: nothing printed" 0 "" -- entries bookworm image/vendor.sources
check "missing files are skipped" 0 "" -- entries bookworm nowhere.list
check "no files: no entry exists" 1 "" -- exists nowhere.list

echo "1..$cases"
[ "$failures" -eq 0 ]
