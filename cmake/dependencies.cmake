# Third-party libraries, as the same targets on both platforms:
#   ovisk::json  ovisk::gtest  ovisk::gtest_main  ovisk::yaml  ovisk::sodium  ovisk::curl
#   ovisk::brotlidec  ovisk::zip  ovisk::crypto
# Linux takes Debian's -dev packages (scripts/setup.sh). The Windows cross build
# (cmake/toolchain-mingw-w64.cmake) takes the static libraries that scripts/windows-deps.sh
# builds into OVISK_WINDEPS_PREFIX, and links every program -static so no DLL is needed.
# Include after project().
include_guard(GLOBAL)

include(GoogleTest)

if(WIN32)
  if(NOT OVISK_WINDEPS_PREFIX)
    message(FATAL_ERROR "The Windows build needs -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-w64.cmake")
  endif()
  # Only static archives: the import libraries (.dll.a) would make the programs need DLLs.
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
  # The C/C++ runtimes and winpthreads are linked in too.
  add_link_options(-static)
  # GCC 12 quirk: in C++23 type_info::operator== is inline, yet libstdc++.a defines it out of line
  # as well, so a static link sees it twice (GCC PR 110572). Both definitions are the same.
  add_link_options(-Wl,--allow-multiple-definition)
endif()

# Targets found below are used from every directory of the project.
set(CMAKE_FIND_PACKAGE_TARGETS_GLOBAL ON)

set(_ovisk_missing "")
# Records a missing library; Linux names its Debian package.
macro(_ovisk_check found library debian_package)
  if(NOT ${found})
    if(WIN32)
      list(APPEND _ovisk_missing "${library}")
    else()
      list(APPEND _ovisk_missing "${library} (${debian_package})")
    endif()
  endif()
endmacro()

find_package(Threads REQUIRED)
if(WIN32)
  # Linked statically into curl and libzip; their exported targets name ZLIB::ZLIB.
  find_package(ZLIB QUIET)
  _ovisk_check(ZLIB_FOUND zlib libz-mingw-w64-dev)
endif()

if(WIN32)
  set(_ovisk_json_include "${OVISK_WINDEPS_PREFIX}/json/include")
  if(EXISTS "${_ovisk_json_include}/nlohmann/json.hpp")
    set(_ovisk_json_found TRUE)
  else()
    set(_ovisk_json_found FALSE)
  endif()
else()
  find_package(nlohmann_json 3 CONFIG QUIET)
  set(_ovisk_json_found ${nlohmann_json_FOUND})
endif()
_ovisk_check(_ovisk_json_found nlohmann-json nlohmann-json3-dev)

find_package(GTest CONFIG QUIET)
_ovisk_check(GTest_FOUND googletest libgtest-dev)

# libyaml: a C parser (so the clang + libc++ fuzz build links it as well).
find_path(OVISK_YAML_INCLUDE_DIR yaml.h)
find_library(OVISK_YAML_LIBRARY yaml)
_ovisk_check(OVISK_YAML_LIBRARY libyaml libyaml-dev)
_ovisk_check(OVISK_YAML_INCLUDE_DIR libyaml libyaml-dev)

if(WIN32)
  find_package(CURL CONFIG QUIET)
else()
  find_package(CURL QUIET)
endif()
_ovisk_check(CURL_FOUND libcurl libcurl4-openssl-dev)

if(WIN32)
  find_package(libzip CONFIG QUIET)
  _ovisk_check(libzip_FOUND libzip libzip-dev)
else()
  # Debian's libzip-config.cmake fails unless the separate zip tool packages are installed.
  find_path(OVISK_ZIP_INCLUDE_DIR zip.h)
  find_library(OVISK_ZIP_LIBRARY zip)
  _ovisk_check(OVISK_ZIP_LIBRARY libzip libzip-dev)
  _ovisk_check(OVISK_ZIP_INCLUDE_DIR libzip libzip-dev)
endif()

find_path(OVISK_SODIUM_INCLUDE_DIR sodium.h)
find_library(OVISK_SODIUM_LIBRARY sodium)
_ovisk_check(OVISK_SODIUM_LIBRARY libsodium libsodium-dev)
_ovisk_check(OVISK_SODIUM_INCLUDE_DIR libsodium libsodium-dev)

# SHA-256: libcrypto on Linux; on Windows CNG's bcrypt, a system library.
if(NOT WIN32)
  find_package(OpenSSL QUIET COMPONENTS Crypto)
  _ovisk_check(OPENSSL_CRYPTO_LIBRARY libcrypto libssl-dev)
endif()

find_path(OVISK_BROTLI_INCLUDE_DIR brotli/decode.h)
find_library(OVISK_BROTLIDEC_LIBRARY brotlidec)
_ovisk_check(OVISK_BROTLIDEC_LIBRARY brotli libbrotli-dev)
_ovisk_check(OVISK_BROTLI_INCLUDE_DIR brotli libbrotli-dev)

if(_ovisk_missing)
  list(REMOVE_DUPLICATES _ovisk_missing)
  string(REPLACE ";" ", " _ovisk_missing "${_ovisk_missing}")
  if(WIN32)
    message(FATAL_ERROR "Windows libraries missing in ${OVISK_WINDEPS_PREFIX}: ${_ovisk_missing}. "
                        "Build them with scripts/windows-deps.sh (after scripts/setup.sh).")
  else()
    message(FATAL_ERROR "Libraries missing: ${_ovisk_missing}. Install them with scripts/setup.sh.")
  endif()
endif()

add_library(ovisk::json INTERFACE IMPORTED GLOBAL)
if(WIN32)
  target_include_directories(ovisk::json INTERFACE "${_ovisk_json_include}")
else()
  target_link_libraries(ovisk::json INTERFACE nlohmann_json::nlohmann_json)
endif()

add_library(ovisk::gtest INTERFACE IMPORTED GLOBAL)
target_link_libraries(ovisk::gtest INTERFACE GTest::gtest)
add_library(ovisk::gtest_main INTERFACE IMPORTED GLOBAL)
target_link_libraries(ovisk::gtest_main INTERFACE GTest::gtest_main)

add_library(ovisk::yaml INTERFACE IMPORTED GLOBAL)
target_include_directories(ovisk::yaml INTERFACE "${OVISK_YAML_INCLUDE_DIR}")
target_link_libraries(ovisk::yaml INTERFACE "${OVISK_YAML_LIBRARY}")
if(WIN32)
  # Without it yaml.h declares the functions as DLL imports.
  target_compile_definitions(ovisk::yaml INTERFACE YAML_DECLARE_STATIC)
endif()

# On Windows the exported target carries CURL_STATICLIB and the system libraries.
add_library(ovisk::curl INTERFACE IMPORTED GLOBAL)
target_link_libraries(ovisk::curl INTERFACE CURL::libcurl)

# zipconf.h of the static build defines ZIP_STATIC itself.
add_library(ovisk::zip INTERFACE IMPORTED GLOBAL)
if(WIN32)
  target_link_libraries(ovisk::zip INTERFACE libzip::zip)
else()
  target_include_directories(ovisk::zip INTERFACE "${OVISK_ZIP_INCLUDE_DIR}")
  target_link_libraries(ovisk::zip INTERFACE "${OVISK_ZIP_LIBRARY}")
endif()

add_library(ovisk::sodium INTERFACE IMPORTED GLOBAL)
target_include_directories(ovisk::sodium INTERFACE "${OVISK_SODIUM_INCLUDE_DIR}")
target_link_libraries(ovisk::sodium INTERFACE "${OVISK_SODIUM_LIBRARY}")
if(WIN32)
  # RtlGenRandom (SystemFunction036) lives in advapi32.
  target_compile_definitions(ovisk::sodium INTERFACE SODIUM_STATIC)
  target_link_libraries(ovisk::sodium INTERFACE advapi32)
endif()

add_library(ovisk::crypto INTERFACE IMPORTED GLOBAL)
if(WIN32)
  target_link_libraries(ovisk::crypto INTERFACE bcrypt)
else()
  target_link_libraries(ovisk::crypto INTERFACE OpenSSL::Crypto)
endif()

add_library(ovisk::brotlidec INTERFACE IMPORTED GLOBAL)
target_include_directories(ovisk::brotlidec INTERFACE "${OVISK_BROTLI_INCLUDE_DIR}")
target_link_libraries(ovisk::brotlidec INTERFACE "${OVISK_BROTLIDEC_LIBRARY}")
