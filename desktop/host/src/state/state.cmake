# The shared state: the application's record, "host-state.json", "settings.yml", the labels, the
# folders and the pending update.
list(APPEND OVISK_HOST_SOURCES
  src/state/app_state.cpp
  src/state/config_dir.cpp
  src/state/host_state.cpp
  src/state/labels.cpp
  src/state/pending_update.cpp
  src/state/settings.cpp)
list(APPEND OVISK_HOST_TEST_SOURCES
  tests/app_state_test.cpp
  tests/host_state_test.cpp
  tests/labels_test.cpp
  tests/settings_test.cpp)
list(APPEND OVISK_HOST_LIBS ovisk::yaml)
