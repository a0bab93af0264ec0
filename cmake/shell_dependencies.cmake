# What the built-in assets and the window shell need beyond cmake/dependencies.cmake. The window
# backend is GTK3 + WebKitGTK (Debian's -dev packages); the Windows build has none here.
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
