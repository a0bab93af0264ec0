# Page commands.
list(APPEND OVISK_HOST_SOURCES
  src/commands/dispatch.cpp)
list(APPEND OVISK_HOST_TEST_SOURCES
  tests/commands/dispatch_test.cpp)
