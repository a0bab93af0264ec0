# The host's updater.
list(APPEND OVISK_HOST_SOURCES
  src/updater/pending_update.cpp)
list(APPEND OVISK_HOST_TEST_SOURCES)
# Start-up update recovery, on the Windows update library that the helper shares.
list(APPEND OVISK_HOST_SOURCES src/updater/startup_recovery.cpp)
list(APPEND OVISK_HOST_LIBS ovisk_windows_update)
list(APPEND OVISK_HOST_TEST_SOURCES tests/updater/startup_recovery_test.cpp)
