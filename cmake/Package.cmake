# Packages made by CPack from the install rules (scripts/package makes both):
# the native build gives a Debian package, the Windows build a zip bundle.
set(CPACK_PACKAGE_NAME fieldlink)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "drives field devices over Modbus and calibrates their readings")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "A small library (C interface) for a PLC over Modbus TCP and a Wr device over Modbus RTU, "
  "with a least-squares calibration fit; the command-line tool fieldlink and the device "
  "simulator fieldlink-sim.")
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "fieldlink-${PROJECT_VERSION}-win32")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(FIELDLINK_DEB_MAINTAINER "fieldlink developers <fieldlink@example.invalid>" CACHE STRING
      "Maintainer field of the Debian package")
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${FIELDLINK_DEB_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  # dpkg-shlibdeps computes the dependencies (libmodbus5, libc6, ...) from
  # the binaries; the shlibs file and the ldconfig trigger come with the
  # library's SONAME.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
endif()

include(CPack)
