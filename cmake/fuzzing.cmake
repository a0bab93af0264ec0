# Compiler set-up of the fuzz build (OVISK_FUZZ): clang 19 with the system's libstdc++, the
# standard library the product is built with (libstdc++ 12 offers std::expected only to a compiler
# that announces C++20 concepts in full, which clang does from 19 on; libc++ 16's std::expected
# loses its has-value flag under a value with tail padding). Every object is instrumented for
# libFuzzer's coverage and checked by AddressSanitizer and UBSan, and any undefined behaviour is
# fatal.
# ovisk_add_fuzzer(NAME SOURCES ... [LIBS ...]) adds one target; its seed corpus is
# desktop/fuzz/corpus/NAME/ and scripts/fuzz.sh runs it.
include_guard(GLOBAL)

if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "The fuzz build needs clang (use the preset \"fuzz\"); this is ${CMAKE_CXX_COMPILER_ID}")
endif()

add_compile_options(
  -fsanitize=fuzzer-no-link,address,undefined
  -fno-sanitize-recover=all
  -fno-omit-frame-pointer
  # libstdc++ 12's stable_sort calls get_temporary_buffer, which clang 19 reports as deprecated.
  -Wno-deprecated-declarations)
add_link_options(-fsanitize=address,undefined)

set(OVISK_FUZZ_BIN_DIR ${PROJECT_BINARY_DIR}/bin)
set(OVISK_FUZZ_LIST ${PROJECT_BINARY_DIR}/fuzz-targets.txt)
set_property(GLOBAL PROPERTY OVISK_FUZZ_TARGETS "")

function(ovisk_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${OVISK_FUZZ_BIN_DIR})
  if(NOT EXISTS ${PROJECT_SOURCE_DIR}/desktop/fuzz/corpus/${name})
    message(FATAL_ERROR "Fuzz target ${name} has no seed corpus desktop/fuzz/corpus/${name}/")
  endif()
  set_property(GLOBAL APPEND PROPERTY OVISK_FUZZ_TARGETS ${name})
endfunction()

# Writes the list of targets that scripts/fuzz.sh runs, one a line. Call after the last target.
function(ovisk_write_fuzzer_list)
  get_property(targets GLOBAL PROPERTY OVISK_FUZZ_TARGETS)
  list(JOIN targets "\n" text)
  file(CONFIGURE OUTPUT ${OVISK_FUZZ_LIST} CONTENT "${text}\n")
endfunction()
