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

# Application context, grants and built-in assets (both platforms).
ovisk_embed_assets(_ovisk_assets_cpp DIR ${OVISK_START_PAGE_PATH} FUNCTION ovisk::host::bootstrap_assets)
ovisk_embed_bytes(_ovisk_icon_cpp FILE ${CMAKE_CURRENT_SOURCE_DIR}/icons/32x32.rgba
                  SYMBOL ovisk::host::detail::window_icon_rgba)
list(APPEND OVISK_HOST_SOURCES
  src/context/application_context.cpp
  ${_ovisk_assets_cpp}
  ${_ovisk_icon_cpp}
  src/lib/app_menu.cpp
  src/lib/window_rules.cpp)
list(APPEND OVISK_HOST_TEST_SOURCES
  tests/application_context_test.cpp
  tests/app_menu_test.cpp
  tests/window_rules_test.cpp)
list(APPEND OVISK_HOST_LIBS ovisk_shell_core)
# Start-up, shutdown and the main window run on the GTK shell (the Win32 shell needs WebView2).
if(NOT WIN32)
  list(APPEND OVISK_HOST_SOURCES
    src/lib/main_window.cpp
    src/lib/shell_host_app.cpp
    src/lib/startup.cpp)
  list(APPEND OVISK_HOST_LIBS ovisk_shell)
endif()
