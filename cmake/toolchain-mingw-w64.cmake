# Cross-build for 64-bit Windows with Debian's mingw-w64 (posix thread model).
# Libraries Debian does not ship for mingw come from scripts/windows-deps.sh, which installs them
# into OVISK_WINDEPS_PREFIX. Tests run under Wine; run ctest through scripts/with-wine.sh.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_ovisk_triple x86_64-w64-mingw32)
set(_ovisk_sysroot /usr/${_ovisk_triple})

set(CMAKE_C_COMPILER ${_ovisk_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_ovisk_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_ovisk_triple}-windres)
# The gcc-ar wrappers understand LTO objects; plain ar does not.
set(CMAKE_AR /usr/bin/${_ovisk_triple}-gcc-ar-posix CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB /usr/bin/${_ovisk_triple}-gcc-ranlib-posix CACHE FILEPATH "Ranlib")

# Same default as scripts/windows-deps.sh.
if(NOT DEFINED OVISK_WINDEPS_PREFIX)
  if(NOT "$ENV{OVISK_WINDEPS_PREFIX}" STREQUAL "")
    set(_ovisk_prefix "$ENV{OVISK_WINDEPS_PREFIX}")
  elseif(NOT "$ENV{HOME}" STREQUAL "")
    set(_ovisk_prefix "$ENV{HOME}/.cache/ovisk/windows-deps")
  else()
    message(FATAL_ERROR "Set OVISK_WINDEPS_PREFIX (HOME is not set)")
  endif()
  set(OVISK_WINDEPS_PREFIX "${_ovisk_prefix}" CACHE PATH
      "Prefix holding the Windows libraries built by scripts/windows-deps.sh")
endif()
# try_compile projects read this file again and must see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES OVISK_WINDEPS_PREFIX)

set(CMAKE_FIND_ROOT_PATH ${_ovisk_sysroot} ${OVISK_WINDEPS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must never hand out the build machine's libraries.
set(ENV{PKG_CONFIG_LIBDIR} "${_ovisk_sysroot}/lib/pkgconfig:${OVISK_WINDEPS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(OVISK_WINE_PROGRAM wine)
  if(OVISK_WINE_PROGRAM)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${OVISK_WINE_PROGRAM})
  endif()
endif()
