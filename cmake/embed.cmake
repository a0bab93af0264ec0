# Build-time embedding of files into the program.
#
# ovisk_embed_assets(OUT_VAR DIR dir FUNCTION qualified::name)
#   Every regular file directly in DIR becomes an asset "/{file name}", stored as a Brotli stream
#   (quality 11, 22-bit window); the generated source defines `ovisk::shell::AssetTable name()`.
# ovisk_embed_bytes(OUT_VAR FILE file SYMBOL qualified::name)
#   The file's bytes as `std::span<const std::uint8_t> name()`.
set(OVISK_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_gen.cmake)

function(ovisk_embed_assets out_var)
  cmake_parse_arguments(A "" "DIR;FUNCTION" "" ${ARGN})
  string(MAKE_C_IDENTIFIER "${A_FUNCTION}" id)
  set(work ${CMAKE_CURRENT_BINARY_DIR}/embedded/${id})
  file(GLOB files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${A_DIR}/*)
  list(SORT files)
  set(entries)
  set(streams)
  foreach(f IN LISTS files)
    get_filename_component(name ${f} NAME)
    if(name MATCHES "^\\.")
      continue()
    endif()
    set(br ${work}/${name}.br)
    add_custom_command(OUTPUT ${br}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${work}
      COMMAND ${OVISK_BROTLI} -q 11 -w 22 -f -o ${br} ${f}
      DEPENDS ${f} VERBATIM)
    list(APPEND entries "/${name}=${br}")
    list(APPEND streams ${br})
  endforeach()
  set(cpp ${work}/assets.cpp)
  string(REPLACE ";" "|" entries_arg "${entries}")
  add_custom_command(OUTPUT ${cpp}
    COMMAND ${CMAKE_COMMAND} -DMODE=assets -DOUT=${cpp} -DSYMBOL=${A_FUNCTION} "-DENTRIES=${entries_arg}"
            -P ${OVISK_EMBED_SCRIPT}
    DEPENDS ${streams} ${OVISK_EMBED_SCRIPT} VERBATIM)
  set(${out_var} ${cpp} PARENT_SCOPE)
endfunction()

function(ovisk_embed_bytes out_var)
  cmake_parse_arguments(A "" "FILE;SYMBOL" "" ${ARGN})
  string(MAKE_C_IDENTIFIER "${A_SYMBOL}" id)
  set(cpp ${CMAKE_CURRENT_BINARY_DIR}/embedded/${id}.cpp)
  add_custom_command(OUTPUT ${cpp}
    COMMAND ${CMAKE_COMMAND} -DMODE=bytes -DOUT=${cpp} -DSYMBOL=${A_SYMBOL} "-DENTRIES=${A_FILE}"
            -P ${OVISK_EMBED_SCRIPT}
    DEPENDS ${A_FILE} ${OVISK_EMBED_SCRIPT} VERBATIM)
  set(${out_var} ${cpp} PARENT_SCOPE)
endfunction()
