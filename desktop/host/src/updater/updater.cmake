# The host's updater.
list(APPEND OVISK_HOST_SOURCES
  src/updater/pending_update.cpp)
list(APPEND OVISK_HOST_TEST_SOURCES)
