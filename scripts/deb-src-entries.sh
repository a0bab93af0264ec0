#!/usr/bin/env bash
# Reads apt source files, one-line ("sources.list", "*.list") or deb822 ("*.sources"), as apt reads
# them: comments, options in brackets, continuation lines, "Enabled: no".
#   deb-src-entries.sh exists FILE...
#     exits 0 when the files hold an enabled source (deb-src) entry, 1 when they hold none.
#   deb-src-entries.sh entries CODENAME FILE...
#     prints a deb-src entry for every enabled deb entry of the Debian release CODENAME (the suites
#     CODENAME and CODENAME-*): the same options, URIs, suites and components, in the file's own
#     format (a one-line entry for a one-line file, a stanza for a deb822 file: give files of one
#     format per call). Other suites and archives are left out; nothing is printed when no entry
#     is the release's.
set -euo pipefail

usage() { echo "usage: $0 exists FILE... | entries CODENAME FILE..." >&2; exit 2; }
[ $# -ge 1 ] || usage
mode=$1
shift
case $mode in
  exists) codename="" ;;
  entries) [ $# -ge 1 ] || usage; codename=$1; shift ;;
  *) usage ;;
esac
files=()
for f in "$@"; do [ -f "$f" ] && files+=("$f"); done
[ ${#files[@]} -gt 0 ] || { [ "$mode" = entries ] && exit 0 || exit 1; }

exec awk -v mode="$mode" -v codename="$codename" '
  function debian_suite(s) { return codename != "" && (s == codename || index(s, codename "-") == 1) }
  function has_word(list, word,   n, w, i) {
    n = split(list, w, /[ \t]+/)
    for (i = 1; i <= n; i++) if (w[i] == word) return 1
    return 0
  }
  # One-line: "deb [opt=value ...] URI SUITE COMPONENT..."
  function one_line(line,   n, f, i, opts, rest, type) {
    sub(/#.*/, "", line)
    n = split(line, f, /[ \t]+/)
    i = 1
    if (f[i] == "") i++
    type = f[i++]
    if (type != "deb" && type != "deb-src") return
    opts = ""
    if (substr(f[i], 1, 1) == "[") {
      opts = f[i]
      while (opts !~ /\]$/ && i < n) opts = opts " " f[++i]
      i++
    }
    if (type == "deb-src") { found = 1; return }
    if (mode != "entries" || i + 1 > n || !debian_suite(f[i + 1])) return
    rest = f[i]
    for (i = i + 1; i <= n; i++) if (f[i] != "") rest = rest " " f[i]
    print "deb-src " (opts == "" ? "" : opts " ") rest
  }
  # deb822: the fields of one stanza, each kept as written (with its continuation lines).
  function stanza_end(   i, n, s, kept, name) {
    if (nfields == 0) return
    if (tolower(value["enabled"]) != "no") {
      if (has_word(value["types"], "deb-src")) found = 1
      if (mode == "entries" && has_word(value["types"], "deb")) {
        n = split(value["suites"], s, /[ \t]+/)
        kept = ""
        for (i = 1; i <= n; i++) if (debian_suite(s[i])) kept = kept (kept == "" ? "" : " ") s[i]
        if (kept != "") {
          if (stanzas++) print ""
          print "Types: deb-src"
          for (i = 1; i <= nfields; i++) {
            name = tolower(field[i])
            if (name == "types" || name == "enabled") continue
            print (name == "suites" ? field[i] ": " kept : text[i])
          }
        }
      }
    }
    nfields = 0
    split("", value)
  }
  FNR == 1 { stanza_end(); deb822 = FILENAME ~ /\.sources$/ }
  !deb822 { one_line($0); next }
  /^#/ { next }
  /^[ \t]*$/ { stanza_end(); next }
  /^[ \t]/ {
    if (nfields > 0) {
      text[nfields] = text[nfields] "\n" $0
      value[tolower(field[nfields])] = value[tolower(field[nfields])] " " $0
    }
    next
  }
  {
    colon = index($0, ":")
    if (colon == 0) next
    field[++nfields] = substr($0, 1, colon - 1)
    text[nfields] = $0
    v = substr($0, colon + 1)
    gsub(/^[ \t]+|[ \t]+$/, "", v)
    value[tolower(field[nfields])] = v
  }
  END {
    stanza_end()
    if (mode == "exists") exit !found
  }
' "${files[@]}"
