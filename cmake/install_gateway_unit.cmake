# Run by `cmake --install` (install(CODE) in tools/gateway): writes the
# gateway's systemd unit for the prefix it is installed into, so that
# `cmake --install build/native --prefix /opt/fieldlink` gives a unit that
# runs /opt/fieldlink/bin/fieldlink-gateway, not the program of the prefix
# the tree was configured with, and installs it. Set by the caller:
# FIELDLINK_UNIT_TEMPLATE, FIELDLINK_UNIT_OUT, and the folders (relative:
# below the prefix) FIELDLINK_UNIT_BINDIR, FIELDLINK_UNIT_DOCDIR and
# FIELDLINK_UNIT_DIR.
foreach(_dir BINDIR DOCDIR DIR)
  cmake_path(ABSOLUTE_PATH FIELDLINK_UNIT_${_dir} BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}"
             NORMALIZE OUTPUT_VARIABLE _full_${_dir})
endforeach()
# The template's names.
set(CMAKE_INSTALL_FULL_BINDIR "${_full_BINDIR}")
set(FIELDLINK_GATEWAY_FULL_DOCDIR "${_full_DOCDIR}")
configure_file("${FIELDLINK_UNIT_TEMPLATE}" "${FIELDLINK_UNIT_OUT}" @ONLY)
file(INSTALL "${FIELDLINK_UNIT_OUT}" DESTINATION "${_full_DIR}")
