# Host shell and state.
list(APPEND OVISK_HOST_SOURCES
  src/lib/app_state.cpp
  src/lib/host_state.cpp
  src/lib/labels.cpp
  src/lib/settings.cpp)
list(APPEND OVISK_HOST_TEST_SOURCES
  tests/app_state_test.cpp
  tests/host_state_test.cpp
  tests/labels_test.cpp
  tests/settings_test.cpp)
list(APPEND OVISK_HOST_LIBS ovisk::yaml)
if(WIN32)
  # yaml-cpp's iterator proxies trip GCC 12's dangling-pointer analysis once inlined.
  set_source_files_properties(src/lib/settings.cpp PROPERTIES COMPILE_OPTIONS "-Wno-dangling-pointer;-Wno-maybe-uninitialized")
endif()
