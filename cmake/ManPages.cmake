# Man pages: fieldlink(1) and fieldlink-sim(1) are written by help2man from
# the tools' own --help and --version, so that they never lag behind the
# tools; fieldlink(3), the library's page, is kept in docs/man/ and held to
# fieldlink.h by the declarations test. Native builds install them in
# section 1 and 3; the Windows bundle carries them as text (FIELDLINK_MAN_TEXT),
# rendered from the native build's tools (same sources, same version).
find_program(FIELDLINK_HELP2MAN help2man)
if(WIN32)
  set(FIELDLINK_NATIVE_BIN_DIR "${PROJECT_SOURCE_DIR}/build/native/bin" CACHE PATH
      "bin folder of the native build, whose tools' help the Windows bundle's man pages show")
endif()
find_program(FIELDLINK_GROFF groff)
set(FIELDLINK_MAN_DIR "${PROJECT_BINARY_DIR}/man")
set(_man3 "${PROJECT_SOURCE_DIR}/docs/man/fieldlink.3")

# help2man's --name for each tool.
set(_name_fieldlink "reads and drives a field device over Modbus through the fieldlink library")
set(_name_fieldlink-sim "a simulated field device over Modbus TCP and RTU")
set(_name_fieldlink-gateway "polls field devices and publishes them to an MQTT broker")

# What help2man adds to each page beyond --help and --version (its include
# files): fieldlink(1) every command with its options, taken from the
# tool's own help by man_commands.cmake, examples and the guides;
# fieldlink-gateway(1) its files, where the package installs them.
if(FIELDLINK_GATEWAY_DOCDIR)
  foreach(_dir SYSTEMD_UNIT_DIR GATEWAY_DOCDIR)
    cmake_path(ABSOLUTE_PATH FIELDLINK_${_dir} BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}"
               OUTPUT_VARIABLE FIELDLINK_${_dir}_FULL)
  endforeach()
  configure_file("${PROJECT_SOURCE_DIR}/docs/man/fieldlink-gateway.h2m.in"
                 "${FIELDLINK_MAN_DIR}/fieldlink-gateway.h2m" @ONLY)
endif()
set(_commands_fieldlink "${FIELDLINK_MAN_DIR}/fieldlink-commands.h2m")
set(_include_fieldlink "${PROJECT_SOURCE_DIR}/docs/man/fieldlink.h2m")
set(_include_fieldlink-gateway "${FIELDLINK_MAN_DIR}/fieldlink-gateway.h2m")

# Writes OUT (a man page of section 1) from PROGRAM; DEPENDS names what it is
# made of.
function(_fieldlink_help2man program name out)
  set(_includes)
  set(_depends ${ARGN})
  if(DEFINED _commands_${name})
    add_custom_command(OUTPUT "${_commands_${name}}"
      COMMAND "${CMAKE_COMMAND}" -DPROGRAM=${program} -DOUT=${_commands_${name}}
              -P "${CMAKE_CURRENT_LIST_DIR}/man_commands.cmake"
      DEPENDS ${ARGN} "${CMAKE_CURRENT_LIST_DIR}/man_commands.cmake" VERBATIM)
    list(APPEND _includes --include "${_commands_${name}}")
    list(APPEND _depends "${_commands_${name}}")
  endif()
  if(DEFINED _include_${name})
    list(APPEND _includes --include "${_include_${name}}")
    list(APPEND _depends "${_include_${name}}")
  endif()
  add_custom_command(OUTPUT "${out}"
    COMMAND "${FIELDLINK_HELP2MAN}" --no-info --no-discard-stderr --section 1
            --name "${_name_${name}}" ${_includes} --output "${out}" "${program}"
    DEPENDS ${_depends}
    COMMENT "help2man ${name}" VERBATIM)
endfunction()

if(NOT WIN32 AND TARGET fieldlink_cli AND FIELDLINK_HELP2MAN)
  _fieldlink_help2man($<TARGET_FILE:fieldlink_cli> fieldlink "${FIELDLINK_MAN_DIR}/fieldlink.1"
                      fieldlink_cli)
  _fieldlink_help2man($<TARGET_FILE:fieldlink-sim> fieldlink-sim
                      "${FIELDLINK_MAN_DIR}/fieldlink-sim.1" fieldlink-sim)
  set(FIELDLINK_MAN1_PAGES "${FIELDLINK_MAN_DIR}/fieldlink.1" "${FIELDLINK_MAN_DIR}/fieldlink-sim.1")
  if(TARGET fieldlink-gateway)
    _fieldlink_help2man($<TARGET_FILE:fieldlink-gateway> fieldlink-gateway
                        "${FIELDLINK_MAN_DIR}/fieldlink-gateway.1" fieldlink-gateway)
    list(APPEND FIELDLINK_MAN1_PAGES "${FIELDLINK_MAN_DIR}/fieldlink-gateway.1")
  endif()
  add_custom_target(fieldlink_man_pages ALL DEPENDS ${FIELDLINK_MAN1_PAGES})
elseif(WIN32 AND FIELDLINK_HELP2MAN AND FIELDLINK_GROFF AND EXISTS "${FIELDLINK_NATIVE_BIN_DIR}/fieldlink")
  set(_pages)
  foreach(tool fieldlink fieldlink-sim)
    _fieldlink_help2man("${FIELDLINK_NATIVE_BIN_DIR}/${tool}" ${tool} "${FIELDLINK_MAN_DIR}/${tool}.1"
                        "${FIELDLINK_NATIVE_BIN_DIR}/${tool}")
    list(APPEND _pages "${FIELDLINK_MAN_DIR}/${tool}.1")
  endforeach()
  list(APPEND _pages "${_man3}")
  set(FIELDLINK_MAN_TEXT)
  foreach(page ${_pages})
    get_filename_component(_file "${page}" NAME)
    set(_text "${FIELDLINK_MAN_DIR}/${_file}.txt")
    add_custom_command(OUTPUT "${_text}"
      COMMAND "${CMAKE_COMMAND}" -DGROFF=${FIELDLINK_GROFF} -DPAGE=${page} -DTEXT=${_text}
              -P "${CMAKE_CURRENT_LIST_DIR}/man_text.cmake"
      DEPENDS "${page}" "${CMAKE_CURRENT_LIST_DIR}/man_text.cmake" VERBATIM)
    list(APPEND FIELDLINK_MAN_TEXT "${_text}")
  endforeach()
  add_custom_target(fieldlink_man_pages ALL DEPENDS ${FIELDLINK_MAN_TEXT})
endif()
