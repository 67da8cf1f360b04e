# What the Windows bundle carries beyond the binaries, headers and import
# libraries (cmake/Install.cmake): its own README, the licence and the
# third-party notices, the bindings and examples for every host language,
# the Python package as a wheel, the man pages as text, and for the
# statically linked libmodbus what its licence (LGPL-2.1-or-later) asks:
# its source and what relinking fieldlink.dll with a changed libmodbus
# takes. Text files get Windows line ends.

set(_bundle "${PROJECT_BINARY_DIR}/bundle")

# A text file of the tree, configured (@VAR@) with CRLF line ends.
function(_fieldlink_crlf source destination)
  cmake_parse_arguments(PARSE_ARGV 2 ARG "" "RENAME" "")
  get_filename_component(_name "${source}" NAME)
  if(ARG_RENAME)
    set(_name "${ARG_RENAME}")
  endif()
  configure_file("${source}" "${_bundle}/${destination}/${_name}" @ONLY NEWLINE_STYLE CRLF)
  install(FILES "${_bundle}/${destination}/${_name}" DESTINATION "${destination}")
endfunction()

_fieldlink_crlf("${CMAKE_CURRENT_LIST_DIR}/templates/bundle-README.txt.in" . RENAME README.txt)
_fieldlink_crlf("${CMAKE_CURRENT_LIST_DIR}/templates/VERSION.txt.in" . RENAME VERSION.txt)
_fieldlink_crlf("${PROJECT_SOURCE_DIR}/LICENSE" . RENAME LICENSE.txt)
_fieldlink_crlf("${PROJECT_SOURCE_DIR}/THIRD-PARTY-NOTICES.md" .)
install(FILES "${PROJECT_SOURCE_DIR}/docs/reliability.md" "${PROJECT_SOURCE_DIR}/docs/performance.md"
        DESTINATION docs)

# Bindings and examples, where the hosting guide's links point.
foreach(_file c/weigh.c csharp/FieldLink.cs csharp/Weigh.cs vb/FieldLink.bas
              delphi/FieldLink.pas python/weigh.py)
  get_filename_component(_dir "${_file}" DIRECTORY)
  _fieldlink_crlf("${PROJECT_SOURCE_DIR}/examples/${_file}" "examples/${_dir}")
endforeach()

# The Python package as a wheel, built by Debian's setuptools from a copy of
# python/ (the build leaves its files beside the sources).
set(FIELDLINK_SYSTEM_PYTHON /usr/bin/python3 CACHE FILEPATH
    "Debian's interpreter, with Debian's setuptools and wheel")
set(_wheel "${_bundle}/python/fieldlink-${PROJECT_VERSION}-py3-none-any.whl")
file(GLOB _python_sources "${PROJECT_SOURCE_DIR}/python/*.*" "${PROJECT_SOURCE_DIR}/python/fieldlink/*")
add_custom_command(OUTPUT "${_wheel}"
  COMMAND "${CMAKE_COMMAND}" -E rm -rf "${_bundle}/python-source"
  COMMAND "${CMAKE_COMMAND}" -E copy_directory "${PROJECT_SOURCE_DIR}/python" "${_bundle}/python-source"
  COMMAND "${CMAKE_COMMAND}" -E chdir "${_bundle}/python-source" "${FIELDLINK_SYSTEM_PYTHON}" -c
          "import sys; from setuptools import build_meta; build_meta.build_wheel(sys.argv[1])"
          "${_bundle}/python"
  DEPENDS ${_python_sources}
  COMMENT "the Python package's wheel" VERBATIM)
add_custom_target(fieldlink_wheel ALL DEPENDS "${_wheel}")
install(FILES "${_wheel}" DESTINATION python)

if(FIELDLINK_MAN_TEXT)
  install(FILES ${FIELDLINK_MAN_TEXT} DESTINATION docs/man)
endif()

# Third-party notices: the licence texts of what the binaries contain.
set(FIELDLINK_MINGW_NOTICES "/usr/share/doc/mingw-w64-i686-dev/copyright" CACHE FILEPATH
    "copyright notices of the mingw-w64 runtime, shipped in the Windows bundle")
set(FIELDLINK_GCC_RUNTIME_NOTICES "/usr/share/doc/gcc-mingw-w64-i686-posix-runtime/copyright"
    CACHE FILEPATH "copyright notices of the GCC runtime, shipped in the Windows bundle")
install(FILES "${LIBMODBUS_LICENSE_FILE}" DESTINATION notices RENAME libmodbus-COPYING.LESSER.txt)
install(FILES "${FIELDLINK_MINGW_NOTICES}" DESTINATION notices RENAME mingw-w64-runtime-copyright.txt)
install(FILES "${FIELDLINK_GCC_RUNTIME_NOTICES}" DESTINATION notices RENAME gcc-runtime-copyright.txt)
foreach(_pair "CLI11:libcli11-dev" "fmt:libfmt-dev" "nlohmann-json:nlohmann-json3-dev")
  string(REPLACE ":" ";" _pair "${_pair}")
  list(GET _pair 0 _component)
  list(GET _pair 1 _package)
  install(FILES "/usr/share/doc/${_package}/copyright" DESTINATION notices
          RENAME "${_component}-copyright.txt")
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
install(FILES "${PROJECT_BINARY_DIR}/_deps/libmodbus-gen/config.h"
              "${PROJECT_BINARY_DIR}/_deps/libmodbus-gen/modbus-version.h"
        DESTINATION relink/include)
_fieldlink_crlf("${CMAKE_CURRENT_LIST_DIR}/templates/RELINK.txt.in" relink RENAME RELINK.txt)
