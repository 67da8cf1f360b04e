# Builds libmodbus as a static library for the Windows cross build.
#
# The sources are Debian's libmodbus source package, fetched with
# `apt-get source` into the build tree at configure time so that Debian's
# security patches are applied. Nothing of libmodbus is kept in this
# repository. Defines the target `modbus::modbus` and the variables
# LIBMODBUS_SOURCE_DIR (the unpacked src/ folder, whose private headers the
# Windows platform layer needs for the serial port handle), LIBMODBUS_VERSION,
# LIBMODBUS_DEBIAN_VERSION and LIBMODBUS_LICENSE_FILE.

set(_lm_root "${PROJECT_BINARY_DIR}/_deps/libmodbus")
file(GLOB _lm_dirs LIST_DIRECTORIES true "${_lm_root}/libmodbus-*")
if(NOT _lm_dirs)
  file(MAKE_DIRECTORY "${_lm_root}")
  message(STATUS "Fetching Debian's libmodbus source package")
  execute_process(
    COMMAND apt-get source --quiet libmodbus
    WORKING_DIRECTORY "${_lm_root}"
    RESULT_VARIABLE _lm_rc
    OUTPUT_QUIET)
  if(NOT _lm_rc EQUAL 0)
    message(FATAL_ERROR
      "apt-get source libmodbus failed (${_lm_rc}); run scripts/bootstrap, "
      "which enables Debian's source lines and installs dpkg-dev")
  endif()
  file(GLOB _lm_dirs LIST_DIRECTORIES true "${_lm_root}/libmodbus-*")
endif()
list(FILTER _lm_dirs EXCLUDE REGEX "\\.(tar\\..*|dsc)$")
list(GET _lm_dirs 0 _lm_dir)
set(LIBMODBUS_SOURCE_DIR "${_lm_dir}/src")

# Version header and config.h, as the autotools build would write them.
file(STRINGS "${_lm_dir}/configure.ac" _lm_ver REGEX "^m4_define\\(\\[libmodbus_version_(major|minor|micro)\\]")
foreach(_part major minor micro)
  string(REGEX MATCH "libmodbus_version_${_part}\\], \\[([0-9]+)\\]" _m "${_lm_ver}")
  string(TOUPPER ${_part} _up)
  set(LIBMODBUS_VERSION_${_up} "${CMAKE_MATCH_1}")
endforeach()
set(LIBMODBUS_VERSION "${LIBMODBUS_VERSION_MAJOR}.${LIBMODBUS_VERSION_MINOR}.${LIBMODBUS_VERSION_MICRO}")
# The source package's own version (with Debian's revision) and the licence
# text, which go into the Windows bundle beside the DLL that contains it.
file(GLOB _lm_dsc "${_lm_root}/libmodbus_*.dsc")
file(STRINGS "${_lm_dsc}" _lm_dsc_version REGEX "^Version: ")
string(REGEX REPLACE "^Version: " "" LIBMODBUS_DEBIAN_VERSION "${_lm_dsc_version}")
set(LIBMODBUS_LICENSE_FILE "${_lm_dir}/COPYING.LESSER")
set(_lm_gen "${PROJECT_BINARY_DIR}/_deps/libmodbus-gen")
configure_file("${LIBMODBUS_SOURCE_DIR}/modbus-version.h.in" "${_lm_gen}/modbus-version.h" @ONLY)
configure_file("${LIBMODBUS_SOURCE_DIR}/win32/config.h.win32" "${_lm_gen}/config.h" COPYONLY)

add_library(modbus_static STATIC
  "${LIBMODBUS_SOURCE_DIR}/modbus.c"
  "${LIBMODBUS_SOURCE_DIR}/modbus-data.c"
  "${LIBMODBUS_SOURCE_DIR}/modbus-rtu.c"
  "${LIBMODBUS_SOURCE_DIR}/modbus-tcp.c")
target_include_directories(modbus_static
  PUBLIC "${LIBMODBUS_SOURCE_DIR}" "${_lm_gen}")
target_compile_definitions(modbus_static PRIVATE _CRT_SECURE_NO_WARNINGS)
# Someone else's code: build it as it is, without our warning flags.
target_compile_options(modbus_static PRIVATE -w)
target_link_libraries(modbus_static PUBLIC ws2_32)
set_target_properties(modbus_static PROPERTIES POSITION_INDEPENDENT_CODE ON)
add_library(modbus::modbus ALIAS modbus_static)
