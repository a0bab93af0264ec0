# Page commands.
list(APPEND OVISK_HOST_SOURCES
  src/commands/dispatch.cpp
  src/commands/install_update.cpp
  src/commands/project_selection.cpp
  src/commands/secret_reveal.cpp
  src/commands/update_commands.cpp
  src/commands/utility_commands.cpp)
list(APPEND OVISK_HOST_TEST_SOURCES
  tests/commands/dispatch_test.cpp
  tests/commands/project_selection_test.cpp
  tests/commands/utility_commands_test.cpp)

# Project selection with real sidecar processes, played by the stand-in sidecar, under the tests'
# identity (the variant `test`).
ovisk_add_gtest(ovisk_commands_process_tests
  SOURCES tests/commands/project_selection_process_test.cpp
  LIBS ovisk_host_lib_test
  LABELS process
  # Their sidecars serve on the test host's deterministic loopback ports.
  RESOURCE_LOCK loopback_ports)
ovisk_use_stand_in(ovisk_commands_process_tests)

# The commands in the real window under Xvfb, with the stand-in sidecar.
if(NOT WIN32)
  add_executable(ovisk_commands_gui_tests tests/commands/commands_gui_test.cpp)
  target_link_libraries(ovisk_commands_gui_tests PRIVATE ovisk_host_lib_test ovisk_shell_gui_testing ovisk::gtest_main)
  ovisk_use_stand_in(ovisk_commands_gui_tests)
  ovisk_add_gui_test(ovisk_commands_gui_tests)
  # Its sidecars use the test host's deterministic loopback ports.
  set_tests_properties(ovisk_commands_gui_tests PROPERTIES RESOURCE_LOCK "xvfb;loopback_ports")
endif()
