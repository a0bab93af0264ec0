# Host shell and state.
list(APPEND OVISK_HOST_SOURCES
  src/lib/app_state.cpp)
list(APPEND OVISK_HOST_TEST_SOURCES)
list(APPEND OVISK_HOST_LIBS ovisk::yaml)
