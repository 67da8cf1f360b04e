# What the Windows bundle carries beyond the binaries, headers and import
# libraries (cmake/Install.cmake): its own README, the licence and the
# third-party notices, the bindings and examples for every host language,
# the Python package as a wheel, the man pages as text, and for the
# statically linked libmodbus what its licence (LGPL-2.1-or-later) asks:
# its source and what relinking fieldlink.dll with a changed libmodbus
# takes. Text files get Windows line ends; only libmodbus's source package
# stays byte for byte as Debian publishes it (its .dsc is signed and lists
# the checksums of the rest).

set(_bundle "${PROJECT_BINARY_DIR}/bundle")

# A text file of the tree or of the system with CRLF line ends: configured
# (@VAR@) with CONFIGURE, else copied as it is (nothing in it replaced).
function(_fieldlink_crlf source destination)
  cmake_parse_arguments(PARSE_ARGV 2 ARG "CONFIGURE" "RENAME" "")
  get_filename_component(_name "${source}" NAME)
  if(ARG_RENAME)
    set(_name "${ARG_RENAME}")
  endif()
  set(_out "${_bundle}/${destination}/${_name}")
  if(ARG_CONFIGURE)
    configure_file("${source}" "${_out}" @ONLY NEWLINE_STYLE CRLF)
  else()
    file(READ "${source}" _text)
    string(REPLACE "\r\n" "\n" _text "${_text}")
    string(REPLACE "\n" "\r\n" _text "${_text}")
    file(WRITE "${_out}" "${_text}")
    set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${source}")
  endif()
  install(FILES "${_out}" DESTINATION "${destination}")
endfunction()

_fieldlink_crlf("${CMAKE_CURRENT_LIST_DIR}/templates/bundle-README.txt.in" . RENAME README.txt CONFIGURE)
_fieldlink_crlf("${CMAKE_CURRENT_LIST_DIR}/templates/VERSION.txt.in" . RENAME VERSION.txt CONFIGURE)
_fieldlink_crlf("${PROJECT_SOURCE_DIR}/LICENSE" . RENAME LICENSE.txt)
_fieldlink_crlf("${PROJECT_SOURCE_DIR}/THIRD-PARTY-NOTICES.md" .)
foreach(_guide reliability.md performance.md)
  _fieldlink_crlf("${PROJECT_SOURCE_DIR}/docs/${_guide}" docs)
endforeach()

# Bindings and examples, where the hosting guide's links point.
foreach(_file c/weigh.c csharp/FieldLink.cs csharp/Weigh.cs vb/FieldLink.bas
              delphi/FieldLink.pas python/weigh.py)
  get_filename_component(_dir "${_file}" DIRECTORY)
  _fieldlink_crlf("${PROJECT_SOURCE_DIR}/examples/${_file}" "examples/${_dir}")
endforeach()

# The Python package as a wheel.
include(cmake/PythonWheel.cmake)
fieldlink_python_wheel("${_bundle}/python")
install(FILES "${FIELDLINK_WHEEL}" DESTINATION python)

if(FIELDLINK_MAN_TEXT)
  install(FILES ${FIELDLINK_MAN_TEXT} DESTINATION docs/man)
endif()

# Third-party notices: the licence texts of what the binaries contain.
set(FIELDLINK_MINGW_NOTICES "/usr/share/doc/mingw-w64-i686-dev/copyright" CACHE FILEPATH
    "copyright notices of the mingw-w64 runtime, shipped in the Windows bundle")
set(FIELDLINK_GCC_RUNTIME_NOTICES "/usr/share/doc/gcc-mingw-w64-i686-posix-runtime/copyright"
    CACHE FILEPATH "copyright notices of the GCC runtime, shipped in the Windows bundle")
_fieldlink_crlf("${LIBMODBUS_LICENSE_FILE}" notices RENAME libmodbus-COPYING.LESSER.txt)
_fieldlink_crlf("${FIELDLINK_MINGW_NOTICES}" notices RENAME mingw-w64-runtime-copyright.txt)
_fieldlink_crlf("${FIELDLINK_GCC_RUNTIME_NOTICES}" notices RENAME gcc-runtime-copyright.txt)
foreach(_pair "CLI11:libcli11-dev" "fmt:libfmt-dev" "nlohmann-json:nlohmann-json3-dev")
  string(REPLACE ":" ";" _pair "${_pair}")
  list(GET _pair 0 _component)
  list(GET _pair 1 _package)
  _fieldlink_crlf("/usr/share/doc/${_package}/copyright" notices RENAME "${_component}-copyright.txt")
endforeach()

# Relinking with another libmodbus: libmodbus's source package, fieldlink's
# own object files as one archive, the libmodbus it was linked with, and how.
set(_objects "${_bundle}/relink/libfieldlink-objects.a")
add_custom_command(OUTPUT "${_objects}"
  COMMAND "${CMAKE_COMMAND}" -E rm -f "${_objects}"
  COMMAND "${CMAKE_AR}" qc "${_objects}" $<TARGET_OBJECTS:fieldlink>
  DEPENDS fieldlink COMMAND_EXPAND_LISTS
  COMMENT "fieldlink's object files, for relinking" VERBATIM)
add_custom_target(fieldlink_relink_objects ALL DEPENDS "${_objects}")
install(FILES "${_objects}" DESTINATION relink)
install(FILES $<TARGET_FILE:modbus_static> DESTINATION relink RENAME libmodbus.a)
file(GLOB _libmodbus_source_package "${PROJECT_BINARY_DIR}/_deps/libmodbus/libmodbus_*")
install(FILES ${_libmodbus_source_package} DESTINATION relink)
foreach(_header config.h modbus-version.h)
  _fieldlink_crlf("${PROJECT_BINARY_DIR}/_deps/libmodbus-gen/${_header}" relink/include)
endforeach()
_fieldlink_crlf("${CMAKE_CURRENT_LIST_DIR}/templates/RELINK.txt.in" relink RENAME RELINK.txt CONFIGURE)
