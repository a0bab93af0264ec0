include(GoogleTest)

# ovisk_add_gtest(NAME SOURCES ... LIBS ... [LABELS ...] [RESOURCE_LOCK ...])
# One test program; its cases are discovered when ctest runs (under Wine for the Windows build:
# discovery at build time would start Wine outside the managed server and hang).
function(ovisk_add_gtest name)
  # The fuzz build has only its fuzz targets.
  if(OVISK_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS;RESOURCE_LOCK" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} ovisk::gtest_main)
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 300 RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
endfunction()

# ovisk_add_gui_test(TARGET [TIMEOUT seconds])
# A test program that opens real windows: it runs on its own Xvfb display (no display is needed
# to run it) under a time limit, with the label `gui`.
function(ovisk_add_gui_test target)
  cmake_parse_arguments(ARG "" "TIMEOUT" "" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_test(NAME ${target}
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/xvfb-run.sh $<TARGET_FILE:${target}>)
  # One display at a time: xvfb-run -a can race for a display number.
  set_tests_properties(${target} PROPERTIES LABELS gui TIMEOUT ${ARG_TIMEOUT} RESOURCE_LOCK xvfb)
endfunction()
