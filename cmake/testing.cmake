include(GoogleTest)

# ovisk_add_gtest(NAME SOURCES ... LIBS ... [LABELS ...])
# One test program; its cases are discovered when ctest runs (under Wine for the Windows build:
# discovery at build time would start Wine outside the managed server and hang).
function(ovisk_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} ovisk::gtest_main)
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 300)
endfunction()
