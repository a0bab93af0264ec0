#!/usr/bin/env bash
# Builds the static Windows libraries of the cross build from Debian's source packages into a
# prefix outside the build tree (OVISK_WINDEPS_PREFIX, default ~/.cache/ovisk/windows-deps).
# A library is rebuilt only when its stamp no longer matches: the source versions apt offers,
# the cross compiler's version, zlib's version where it is linked, or this script's recipe.
# Needs the packages and the deb-src entry of scripts/setup.sh. OVISK_WINDEPS_KEEP=1 keeps the
# temporary build folder (sources, build trees, logs) for a look afterwards.
set -euo pipefail

# Bump when a build recipe below changes: every library is rebuilt.
readonly recipe=1

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
prefix=${OVISK_WINDEPS_PREFIX:-${HOME:?set HOME or OVISK_WINDEPS_PREFIX}/.cache/ovisk/windows-deps}
case $prefix in /*) ;; *) prefix=$PWD/$prefix ;; esac
export OVISK_WINDEPS_PREFIX=$prefix
readonly toolchain=$root/cmake/toolchain-mingw-w64.cmake
readonly triple=x86_64-w64-mingw32
readonly sysroot=/usr/$triple
jobs=$(nproc)

say() { echo "windows-deps: $*"; }
die() { echo "windows-deps: $*" >&2; exit 1; }

for tool in cmake ninja make autoreconf apt-get apt-cache dpkg-source $triple-gcc-posix $triple-g++-posix; do
  command -v "$tool" >/dev/null || die "'$tool' is missing: run scripts/setup.sh"
done
[ -f /usr/src/googletest/CMakeLists.txt ] || die "/usr/src/googletest is missing: run scripts/setup.sh (package googletest)"
[ -f $sysroot/lib/libz.a ] || die "$sysroot/lib/libz.a is missing: run scripts/setup.sh (package libz-mingw-w64-dev)"
[ -f /usr/include/nlohmann/json.hpp ] || die "/usr/include/nlohmann is missing: run scripts/setup.sh (package nlohmann-json3-dev)"

pkg_version() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || die "package $1 is not installed: run scripts/setup.sh"; }
compiler_version=$(pkg_version g++-mingw-w64-x86-64-posix)
zlib_version=$(pkg_version libz-mingw-w64-dev)

mkdir -p "$prefix/.stamps"
exec 9>"$prefix/.lock"
flock -n 9 || { say "waiting for another run on $prefix"; flock 9; }

work=$(mktemp -d "${TMPDIR:-/tmp}/ovisk-windeps.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${OVISK_WINDEPS_KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir -p "$work/logs"

# Source versions apt offers for NAME, newest first. The newest may not be downloadable on every
# mirror (security-archive versions); fetch_source then falls back to the next one.
offered_versions() {
  local versions
  versions=$(apt-cache showsrc --only-source "$1" 2>/dev/null |
    awk -v name="$1" '/^Package:/ { p = $2 } /^Version:/ && p == name { print $2 }' | sort -u)
  [ -n "$versions" ] || die "apt offers no source package '$1': run scripts/setup.sh (deb-src entry, apt-get update)"
  local sorted=() v i
  for v in $versions; do
    i=${#sorted[@]}
    while [ "$i" -gt 0 ] && dpkg --compare-versions "$v" gt "${sorted[i-1]}"; do
      sorted[i]=${sorted[i-1]}
      i=$((i - 1))
    done
    sorted[i]=$v
  done
  echo "${sorted[*]}"
}

# What a library's stamp must say for the installed copy to be reused.
wanted_stamp() { # name offered [extra lines]
  printf 'library=%s\nrecipe=%s\noffered=%s\ncompiler=%s\n' "$1" "$recipe" "$2" "$compiler_version"
  [ -z "${3:-}" ] || printf '%s\n' "$3"
}

is_current() { # name wanted
  local stamp=$prefix/.stamps/$1.stamp
  [ -f "$stamp" ] && [ "$(grep -v '^built=' "$stamp")" = "$2" ]
}

# Logs a command line, then runs it with its output in the library's log.
step() { # log command...
  local log=$1 start=$SECONDS
  shift
  echo "+ $*" >>"$log"
  "$@" >>"$log" 2>&1
  echo "= $((SECONDS - start)) s" >>"$log"
}

# Downloads and unpacks the newest offered source of NAME into DIR; prints the version taken.
# apt-get runs one at a time.
fetch_source() { # name dir log offered...
  local name=$1 dir=$2 log=$3 v
  shift 3
  for v in "$@"; do
    rm -rf "$dir"
    mkdir -p "$dir"
    if (cd "$dir" && flock "$work/apt.lock" apt-get source -qq --only-source "$name=$v") >>"$log" 2>&1; then
      echo "$v"
      return 0
    fi
    echo "source $name $v could not be fetched" >>"$log"
  done
  return 1
}

source_dir() { find "$1" -mindepth 1 -maxdepth 1 -type d | head -n 1; }

cmake_build() { # log source build stage [cmake options...]
  local log=$1 src=$2 build=$3 stage=$4
  shift 4
  step "$log" cmake -S "$src" -B "$build" -G Ninja -Wno-dev \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF "$@"
  step "$log" cmake --build "$build" -j "$jobs"
  DESTDIR=$stage step "$log" cmake --install "$build"
}

# Each build_NAME installs into its DESTDIR stage ($work/stage/NAME); the merge into the prefix
# happens afterwards, so a failed build leaves the prefix as it was.

build_googletest() { # log stage
  cmake_build "$1" /usr/src/googletest "$work/build/googletest" "$2" \
    -DBUILD_GMOCK=OFF -Dgtest_force_shared_crt=ON
}

build_libyaml() { # log stage src
  # Static: consumers define YAML_DECLARE_STATIC (cmake/dependencies.cmake).
  cmake_build "$1" "$3" "$work/build/libyaml" "$2" -DBUILD_TESTING=OFF
}

build_libzip() { # log stage src
  cmake_build "$1" "$3" "$work/build/libzip" "$2" \
    -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF \
    -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_GNUTLS=OFF -DENABLE_OPENSSL=OFF \
    -DENABLE_MBEDTLS=OFF -DENABLE_COMMONCRYPTO=OFF -DENABLE_WINDOWS_CRYPTO=ON \
    -DZLIB_LIBRARY=$sysroot/lib/libz.a -DZLIB_INCLUDE_DIR=$sysroot/include
}

build_curl() { # log stage src
  # CA bundle and path "none": otherwise the build machine's CA path is baked in.
  cmake_build "$1" "$3" "$work/build/curl" "$2" \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DPICKY_COMPILER=OFF \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DHTTP_ONLY=ON \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
    -DZLIB_LIBRARY=$sysroot/lib/libz.a -DZLIB_INCLUDE_DIR=$sysroot/include
}

build_brotli() { # log stage src
  # Only the decoder is needed: common + dec in one archive, no upstream build system.
  local proj=$work/build/brotli-project
  mkdir -p "$proj"
  cat >"$proj/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(brotlidec C)
file(GLOB sources ${BROTLI_SOURCE}/c/common/*.c ${BROTLI_SOURCE}/c/dec/*.c)
add_library(brotlidec STATIC ${sources})
target_include_directories(brotlidec PRIVATE ${BROTLI_SOURCE}/c/include)
install(TARGETS brotlidec ARCHIVE DESTINATION lib)
install(FILES ${BROTLI_SOURCE}/c/include/brotli/decode.h ${BROTLI_SOURCE}/c/include/brotli/port.h
              ${BROTLI_SOURCE}/c/include/brotli/types.h DESTINATION include/brotli)
EOF
  cmake_build "$1" "$proj" "$work/build/brotli" "$2" -DBROTLI_SOURCE="$3"
}

build_libsodium() { # log stage src
  local log=$1 stage=$2 src=$3
  (
    cd "$src"
    # Debian's source tarball has no generated configure.
    step "$log" autoreconf -fi
    step "$log" ./configure --host=$triple --prefix="$prefix" --disable-shared --enable-static \
      --disable-dependency-tracking CC=$triple-gcc-posix AR=$triple-gcc-ar-posix \
      RANLIB=$triple-gcc-ranlib-posix
    step "$log" make -j "$jobs"
    step "$log" make install DESTDIR="$stage"
  )
}

# Runs in the background: fetch (unless from /usr/src), build, write the built version.
run_build() { # name offered...
  local name=$1 log=$work/logs/$1.log stage=$work/stage/$1 src="" version start=$SECONDS
  shift
  # curl's configure step is a long serial chain of compiler checks: let it go first.
  [ "$name" = curl ] || renice -n 10 -p "$BASHPID" >/dev/null
  if [ "$name" = googletest ]; then
    version=$1
  else
    version=$(fetch_source "$name" "$work/src/$name" "$log" "$@")
    src=$(source_dir "$work/src/$name")
  fi
  mkdir -p "$stage"
  "build_$name" "$log" "$stage" "$src"
  echo "$version" >"$work/$name.built"
  echo "$((SECONDS - start))" >"$work/$name.seconds"
}

# Replaces the library's files in the prefix by the staged ones and writes its stamp.
merge() { # name wanted
  local name=$1 stamps=$prefix/.stamps
  local staged=$work/stage/$name$prefix
  rm -f "$stamps/$name.stamp"
  if [ -f "$stamps/$name.files" ]; then
    (cd "$prefix" && xargs -r -d '\n' rm -f <"$stamps/$name.files")
  fi
  (cd "$staged" && find . ! -type d) >"$stamps/$name.files"
  cp -a "$staged/." "$prefix/"
  { printf '%s\n' "$2"; echo "built=$(cat "$work/$name.built")"; } >"$stamps/$name.stamp"
}

# The JSON library is header-only: a staged include folder holding only a link to its headers,
# so /usr/include itself never reaches the cross include path.
mkdir -p "$prefix/json/include"
ln -sfn /usr/include/nlohmann "$prefix/json/include/nlohmann"

# Longest builds first so that they overlap the short ones.
declare -A wanted
started=()
for name in curl libsodium googletest libzip libyaml brotli; do
  if [ "$name" = googletest ]; then
    offered=$(pkg_version googletest)
  else
    offered=$(offered_versions "$name")
  fi
  extra=""
  case $name in curl | libzip) extra="zlib=$zlib_version" ;; esac
  wanted[$name]=$(wanted_stamp "$name" "$offered" "$extra")
  if is_current "$name" "${wanted[$name]}"; then
    say "$name $(sed -n 's/^built=//p' "$prefix/.stamps/$name.stamp") is up to date"
    continue
  fi
  say "building $name"
  # shellcheck disable=SC2086 # offered is a list of versions
  run_build "$name" $offered &
  pids+=($!)
  started+=("$name")
done

failed=()
for i in "${!started[@]}"; do
  name=${started[i]}
  if wait "${pids[i]}"; then
    merge "$name" "${wanted[$name]}"
    say "built $name $(cat "$work/$name.built") in $(cat "$work/$name.seconds") s"
  else
    failed+=("$name")
    mkdir -p "$prefix/.logs"
    cp "$work/logs/$name.log" "$prefix/.logs/$name.log" 2>/dev/null || true
    echo "windows-deps: building $name failed; last lines of its log ($prefix/.logs/$name.log):" >&2
    tail -n 40 "$work/logs/$name.log" >&2 || true
  fi
done
pids=()

[ "${#failed[@]}" -eq 0 ] || die "failed: ${failed[*]}"
say "ready in $prefix"
