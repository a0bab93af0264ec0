#!/usr/bin/env bash
# Builds the fuzz targets (preset "fuzz") and runs each for a bounded time over its seed corpus
# (desktop/fuzz/corpus/<target>/), the targets side by side. Inputs found along the way go to
# build/fuzz/corpus/<target>/ and stay out of the repository; later runs start from them too.
# A crash, a time-out, running out of memory or a leak fails the run and leaves its reproducer
# in build/fuzz/crashes/<target>/.
#
#   scripts/fuzz.sh [--seconds N] [--jobs J] [--parallel P] [TARGET...]
#     --seconds N   time per target (default 30)
#     --jobs J      worker processes per target (default 1)
#     --parallel P  targets run at the same time (default: all of them)
#     TARGET...     only these targets (default: every target the build has)
#
# A long campaign, one target after another with 8 workers each for 10 minutes:
#   scripts/fuzz.sh --seconds 600 --jobs 8 --parallel 1
# Replay one reproducer: build/fuzz/bin/<target> <file>
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=30
jobs=1
parallel=0
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --parallel) parallel="$2"; shift 2 ;;
    -h|--help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
for n in "$seconds" "$jobs" "$parallel"; do
  case "$n" in ''|*[!0-9]*) echo "fuzz.sh: not a number: $n" >&2; exit 2 ;; esac
done
[ "$jobs" -ge 1 ] || { echo "fuzz.sh: --jobs must be at least 1" >&2; exit 2; }

build=build/fuzz

# libyaml's Debian source, of the version installed, for a build of it with the fuzz
# instrumentation (fetched once; without it the settings target reads with the system's libyaml).
libyaml_src=""
libyaml_version=$(dpkg-query -W -f='${Version}' libyaml-dev 2>/dev/null || true)
if [ -n "$libyaml_version" ]; then
  deps="$build/deps/libyaml"
  if [ ! -f "$deps/.fetched-$libyaml_version" ]; then
    rm -rf "$deps"
    mkdir -p "$deps"
    if (cd "$deps" && apt-get source -qq --only-source "libyaml=$libyaml_version") >"$deps/fetch.log" 2>&1; then
      touch "$deps/.fetched-$libyaml_version"
    else
      echo "fuzz.sh: libyaml's source could not be fetched (see $deps/fetch.log)" >&2
    fi
  fi
  if [ -f "$deps/.fetched-$libyaml_version" ]; then
    libyaml_src=$(find "$(pwd)/$deps" -mindepth 1 -maxdepth 1 -type d | head -n 1)
  fi
fi

cmake --preset fuzz -DOVISK_FUZZ_LIBYAML_SOURCE="$libyaml_src" >/dev/null
cmake --build --preset fuzz

if [ "${#targets[@]}" -eq 0 ]; then
  mapfile -t targets < "$build/fuzz-targets.txt"
fi
[ "$parallel" -gt 0 ] || parallel="${#targets[@]}"

symbolizer=$(command -v llvm-symbolizer-19 || echo /usr/lib/llvm-19/bin/llvm-symbolizer)
export ASAN_SYMBOLIZER_PATH="$symbolizer"
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_stack_use_after_return=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Scratch folders of the targets that work on files (removed below, even after a crash).
scratch=$(mktemp -d "${TMPDIR:-/dev/shm}/ovisk-fuzz.XXXXXX" 2>/dev/null || mktemp -d)
export OVISK_FUZZ_SCRATCH="$scratch"
trap 'rm -rf "$scratch"' EXIT
# Stopped from outside: end the fuzzers this script started.
trap 'kill $(jobs -p) 2>/dev/null; exit 130' INT TERM

# Runs one target with its workers, side by side on one corpus folder (each worker takes in what
# the others found); worker N logs to build/fuzz/logs/<target>.N.log. Fails when any worker fails.
run_target() {
  local t="$1"
  local bin="$build/bin/$t" seeds="desktop/fuzz/corpus/$t"
  local corpus="$build/corpus/$t" crashes="$build/crashes/$t"
  if [ ! -x "$bin" ]; then
    echo "$t: no such fuzz target in $build/bin" > "$build/logs/$t.1.log"
    return 1
  fi
  mkdir -p "$corpus" "$crashes"
  local pids=() n failed=0
  trap 'kill "${pids[@]}" 2>/dev/null; exit 130' TERM
  for n in $(seq 1 "$jobs"); do
    "$bin" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 \
      -artifact_prefix="$crashes/" -print_final_stats=1 "$corpus" "$seeds" \
      > "$build/logs/$t.$n.log" 2>&1 &
    pids+=("$!")
  done
  for n in "${pids[@]}"; do
    wait "$n" || failed=1
  done
  return "$failed"
}

rm -rf "$build/logs"
mkdir -p "$build/logs"
echo "Fuzzing ${#targets[@]} target(s) for ${seconds} s each, ${jobs} worker(s) each, ${parallel} at a time"
declare -A status
running=()
for t in "${targets[@]}"; do
  # Reproducers of an earlier run stay in their folder; only new ones count for this run.
  mkdir -p "$build/crashes/$t"
  touch "$build/crashes/$t/.run-start"
  run_target "$t" &
  running+=("$!:$t")
  if [ "${#running[@]}" -ge "$parallel" ]; then
    entry="${running[0]}"; running=("${running[@]:1}")
    if wait "${entry%%:*}"; then status[${entry#*:}]=0; else status[${entry#*:}]=$?; fi
  fi
done
for entry in "${running[@]}"; do
  if wait "${entry%%:*}"; then status[${entry#*:}]=0; else status[${entry#*:}]=$?; fi
done

failed=0
for t in "${targets[@]}"; do
  # The last progress line of each worker ("#N DONE ...") counts its inputs.
  execs=0
  for log in "$build/logs/$t".*.log; do
    n=$(grep -oE '^#[0-9]+' "$log" | tail -n 1 | tr -d '#' || true)
    execs=$((execs + ${n:-0}))
  done
  # An input that took over 10 s is kept ("slow-unit-*") but is no finding: a busy machine makes
  # them, and an input that truly hangs fails the run as a time-out (-timeout).
  new=$(find "$build/crashes/$t" -type f ! -name .run-start ! -name 'slow-unit-*' \
    -newer "$build/crashes/$t/.run-start" 2>/dev/null)
  slow=$(find "$build/crashes/$t" -type f -name 'slow-unit-*' -newer "$build/crashes/$t/.run-start" 2>/dev/null | wc -l)
  if [ "${status[$t]}" -eq 0 ] && [ -z "$new" ]; then
    echo "  $t: nothing found (${execs} inputs run)"
    if [ "$slow" -gt 0 ]; then echo "    $slow slow input(s) kept in $build/crashes/$t/"; fi
  else
    failed=1
    echo "  $t: FAILED; logs: $build/logs/$t.*.log"
    grep -h -m 3 -E 'PROPERTY BROKEN|ERROR: |runtime error|SUMMARY' "$build/logs/$t".*.log |
      sed 's/^/      /' || true
    for f in $new; do
      echo "    reproducer: $f (replay: $build/bin/$t $f)"
    done
  fi
done
exit "$failed"
