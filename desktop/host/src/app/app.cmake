# The application's assembly and its windows: the menu and the window rules on both platforms.
list(APPEND OVISK_HOST_SOURCES
  src/app/app_menu.cpp
  src/app/window_rules.cpp)
list(APPEND OVISK_HOST_TEST_SOURCES
  tests/app_menu_test.cpp
  tests/window_rules_test.cpp)
# Start-up, shutdown and the main window run on the GTK shell (the Win32 shell needs WebView2).
if(NOT WIN32)
  list(APPEND OVISK_HOST_SOURCES
    src/app/main_window.cpp
    src/app/shell_host_app.cpp
    src/app/startup.cpp)
  list(APPEND OVISK_HOST_LIBS ovisk_shell)
endif()
