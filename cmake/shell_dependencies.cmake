# Libraries of the URL type, the built-in assets and the window shell. On Linux: Debian's -dev
# packages. The Windows build defines ovisk::curl and ovisk::brotlidec with its static libraries
# and has no window backend here.
if(NOT TARGET ovisk::curl)
  pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
  add_library(ovisk::curl INTERFACE IMPORTED)
  target_link_libraries(ovisk::curl INTERFACE PkgConfig::CURL)
endif()
if(NOT TARGET ovisk::brotlidec)
  pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
  add_library(ovisk::brotlidec INTERFACE IMPORTED)
  target_link_libraries(ovisk::brotlidec INTERFACE PkgConfig::BROTLIDEC)
endif()
# The assets are compressed at build time by the brotli tool of the build machine.
find_program(OVISK_BROTLI brotli REQUIRED)

if(NOT WIN32)
  pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
  pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
  pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
  add_library(ovisk::gtk INTERFACE IMPORTED)
  target_link_libraries(ovisk::gtk INTERFACE PkgConfig::GTK)
  add_library(ovisk::webkit INTERFACE IMPORTED)
  target_link_libraries(ovisk::webkit INTERFACE PkgConfig::WEBKIT)
  add_library(ovisk::x11 INTERFACE IMPORTED)
  target_link_libraries(ovisk::x11 INTERFACE PkgConfig::X11)
endif()
