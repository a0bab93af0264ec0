# Reads the application configuration (ovisk.conf.json) and the capabilities it names
# (capabilities/{id}.json) and sets the variables that app_config.h.in uses.

# A braced list of C++ string literals from a JSON array (empty when absent).
function(_ovisk_json_string_list out json)
  set(items)
  if(NOT "${json}" STREQUAL "")
    string(JSON n LENGTH "${json}")
    if(n GREATER 0)
      math(EXPR last "${n} - 1")
      foreach(i RANGE ${last})
        string(JSON item GET "${json}" ${i})
        list(APPEND items "\"${item}\"")
      endforeach()
    endif()
  endif()
  list(JOIN items ", " joined)
  set(${out} "{${joined}}" PARENT_SCOPE)
endfunction()

function(ovisk_read_app_config config_file)
  get_filename_component(config_dir ${config_file} DIRECTORY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${config_file})
  file(READ ${config_file} config)
  string(JSON product GET "${config}" productName)
  string(JSON version GET "${config}" version)
  string(JSON identifier GET "${config}" identifier)
  string(JSON start_page_dir GET "${config}" build startPageDir)
  string(JSON endpoints GET "${config}" plugins updater endpoints)
  string(JSON pubkey GET "${config}" plugins updater pubkey)
  string(JSON icons GET "${config}" bundle icons)
  string(JSON capability_ids GET "${config}" app capabilities)
  _ovisk_json_string_list(endpoint_list "${endpoints}")
  _ovisk_json_string_list(icon_list "${icons}")
  _ovisk_json_string_list(capability_list "${capability_ids}")

  set(capabilities)
  string(JSON n LENGTH "${capability_ids}")
  math(EXPR last "${n} - 1")
  foreach(i RANGE ${last})
    string(JSON id GET "${capability_ids}" ${i})
    set(file ${config_dir}/capabilities/${id}.json)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    file(READ ${file} cap)
    string(JSON cap_id GET "${cap}" identifier)
    if(NOT cap_id STREQUAL id)
      message(FATAL_ERROR "${file}: identifier ${cap_id} is not ${id}")
    endif()
    string(JSON local ERROR_VARIABLE err GET "${cap}" local)
    if(local STREQUAL "ON")
      set(local true)
    else()
      set(local false)
    endif()
    string(JSON urls ERROR_VARIABLE err GET "${cap}" remote urls)
    string(JSON windows ERROR_VARIABLE err GET "${cap}" windows)
    string(JSON webviews ERROR_VARIABLE err GET "${cap}" webviews)
    string(JSON permissions GET "${cap}" permissions)
    foreach(part urls windows webviews permissions)
      if("${${part}}" MATCHES "NOTFOUND$")
        set(${part} "")
      endif()
      _ovisk_json_string_list(${part}_list "${${part}}")
    endforeach()
    string(APPEND capabilities
      "    CapabilityConfig{\"${id}\", ${local},\n"
      "                     ${urls_list},\n"
      "                     ${windows_list},\n"
      "                     ${webviews_list},\n"
      "                     ${permissions_list}},\n")
  endforeach()

  set(OVISK_PRODUCT_NAME ${product} PARENT_SCOPE)
  set(OVISK_VERSION ${version} PARENT_SCOPE)
  set(OVISK_IDENTIFIER ${identifier} PARENT_SCOPE)
  set(OVISK_START_PAGE_DIR ${start_page_dir} PARENT_SCOPE)
  get_filename_component(abs_start ${start_page_dir} ABSOLUTE BASE_DIR ${config_dir})
  set(OVISK_START_PAGE_PATH ${abs_start} PARENT_SCOPE)
  set(OVISK_UPDATER_ENDPOINTS "${endpoint_list}" PARENT_SCOPE)
  set(OVISK_UPDATER_PUBKEY ${pubkey} PARENT_SCOPE)
  set(OVISK_BUNDLE_ICONS "${icon_list}" PARENT_SCOPE)
  set(OVISK_CAPABILITY_IDS "${capability_list}" PARENT_SCOPE)
  set(OVISK_CAPABILITIES "${capabilities}" PARENT_SCOPE)
endfunction()

# The host library built from OVISK_HOST_SOURCES and OVISK_HOST_LIBS (set by the caller) with the
# constants of the variables in scope, generated into gen_dir.
function(_ovisk_host_library lib config gen_dir)
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/app_config.h.in ${gen_dir}/ovisk/host/app_config.h @ONLY)
  add_library(${config} INTERFACE)
  target_include_directories(${config} INTERFACE ${gen_dir})
  add_library(${lib} STATIC ${OVISK_HOST_SOURCES})
  target_include_directories(${lib} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${lib} PUBLIC ovisk_platform ${config} ${OVISK_HOST_LIBS})
endfunction()

# ovisk_add_host_variant(NAME [IDENTIFIER id] [VERSION version] [UPDATER_ENDPOINTS url...]
#                        [UPDATER_PUBKEY key] [UPDATER_TEST_CA pem-file] [PROGRAM])
# The host built once more, with the application configuration where the given values replace
# its own: the library ovisk_host_lib_NAME (its constants: ovisk_host_config_NAME) and, with
# PROGRAM, the target ovisk-desktop-NAME, the host program "ovisk-desktop" in the build folder's
# variants/NAME. Another IDENTIFIER gives another install id, loopback ports, folders and
# single-instance guard: a variant's tests and the real application do not meet. UPDATER_TEST_CA
# makes the update client trust that certificate authority (a test feed's) and nothing else.
# Call it in desktop/host after the source fragments, e.g.
#   ovisk_add_host_variant(feed UPDATER_ENDPOINTS https://127.0.0.1:8443/latest.json UPDATER_PUBKEY ${key})
function(ovisk_add_host_variant name)
  cmake_parse_arguments(ARG "PROGRAM" "IDENTIFIER;VERSION;UPDATER_PUBKEY;UPDATER_TEST_CA" "UPDATER_ENDPOINTS" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "ovisk_add_host_variant(${name}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  ovisk_read_app_config(${CMAKE_CURRENT_SOURCE_DIR}/ovisk.conf.json)
  if(ARG_IDENTIFIER)
    set(OVISK_IDENTIFIER ${ARG_IDENTIFIER})
  endif()
  if(ARG_VERSION)
    set(OVISK_VERSION ${ARG_VERSION})
  endif()
  if(ARG_UPDATER_ENDPOINTS)
    set(quoted)
    foreach(url IN LISTS ARG_UPDATER_ENDPOINTS)
      list(APPEND quoted "\"${url}\"")
    endforeach()
    list(JOIN quoted ", " joined)
    set(OVISK_UPDATER_ENDPOINTS "{${joined}}")
  endif()
  if(ARG_UPDATER_PUBKEY)
    set(OVISK_UPDATER_PUBKEY ${ARG_UPDATER_PUBKEY})
  endif()
  if(ARG_UPDATER_TEST_CA)
    file(READ ${ARG_UPDATER_TEST_CA} ca_pem)
    string(CONCAT OVISK_CONFIG_EXTRA
           "\nnamespace ovisk::host::config {\n"
           "inline constexpr std::string_view kUpdaterTestCaPem = R\"pem(${ca_pem})pem\";\n"
           "}  // namespace ovisk::host::config\n"
           "#define OVISK_UPDATER_TEST_CA_PEM ::ovisk::host::config::kUpdaterTestCaPem\n")
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/variants/${name})
  _ovisk_host_library(ovisk_host_lib_${name} ovisk_host_config_${name} ${dir}/generated)
  # Like the real host program, only where there is a window shell (not on Windows yet).
  if(ARG_PROGRAM AND NOT WIN32)
    add_executable(ovisk-desktop-${name} ${CMAKE_CURRENT_SOURCE_DIR}/src/main.cpp)
    target_link_libraries(ovisk-desktop-${name} PRIVATE ovisk_host_lib_${name})
    set_target_properties(ovisk-desktop-${name} PROPERTIES OUTPUT_NAME ovisk-desktop RUNTIME_OUTPUT_DIRECTORY ${dir})
  endif()
endfunction()
