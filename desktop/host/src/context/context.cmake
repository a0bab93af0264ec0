# Application context, grants and built-in assets (both platforms).
ovisk_embed_assets(_ovisk_assets_cpp DIR ${OVISK_START_PAGE_PATH} FUNCTION ovisk::host::bootstrap_assets)
ovisk_embed_bytes(_ovisk_icon_cpp FILE ${CMAKE_CURRENT_SOURCE_DIR}/icons/32x32.rgba
                  SYMBOL ovisk::host::detail::window_icon_rgba)
list(APPEND OVISK_HOST_SOURCES
  src/context/application_context.cpp
  ${_ovisk_assets_cpp}
  ${_ovisk_icon_cpp})
list(APPEND OVISK_HOST_TEST_SOURCES
  tests/application_context_test.cpp)
list(APPEND OVISK_HOST_LIBS ovisk_shell_core)
