# The host's updater.
list(APPEND OVISK_HOST_SOURCES
  src/updater/minisign.cpp
  src/updater/release_feed.cpp
  src/updater/update_client.cpp
  src/updater/pending_update.cpp
  src/updater/update_commands.cpp)
list(APPEND OVISK_HOST_LIBS ovisk::sodium)
