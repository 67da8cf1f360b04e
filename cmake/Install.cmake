# Install rules (cmake --install, and the packages made from them): the
# library, its header and the generated version header, the export
# definition file, the two tools with their man pages, the licence and the
# docs; on Linux also a pkg-config file and a CMake package exporting
# fieldlink::fieldlink; on Windows the bundle's bindings, Python wheel,
# notices and what relinking the DLL with another libmodbus takes. Nothing
# of the tests, the benchmarks or the test device is installed.
include(CMakePackageConfigHelpers)

include(cmake/ManPages.cmake)

if(WIN32)
  # The Windows bundle: its own README.txt at the top, beside bin/,
  # include/ and lib/; the guides in docs/, the bindings and examples in
  # examples/ and the wheel in python/, where the guides' links point; the
  # export definition file with the import libraries.
  set(_readme_dir "")
  set(_guide_dir docs)
  set(_def_dir "${CMAKE_INSTALL_LIBDIR}")
else()
  set(_readme_dir "${CMAKE_INSTALL_DOCDIR}")
  set(_guide_dir "${CMAKE_INSTALL_DOCDIR}")
  set(_def_dir "${CMAKE_INSTALL_DOCDIR}")
endif()

install(TARGETS fieldlink EXPORT fieldlinkTargets
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}"
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}")
if(WIN32)
  include(cmake/WindowsBundle.cmake)  # its texts with Windows line ends
  _fieldlink_crlf("${PROJECT_SOURCE_DIR}/include/fieldlink.h" "${CMAKE_INSTALL_INCLUDEDIR}")
  _fieldlink_crlf("${FIELDLINK_GENERATED_INCLUDE_DIR}/fieldlink_version.h" "${CMAKE_INSTALL_INCLUDEDIR}")
  _fieldlink_crlf("${PROJECT_SOURCE_DIR}/include/fieldlink.def" "${_def_dir}")
else()
  install(FILES "${PROJECT_SOURCE_DIR}/include/fieldlink.h"
                "${FIELDLINK_GENERATED_INCLUDE_DIR}/fieldlink_version.h"
          DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
  install(FILES "${PROJECT_SOURCE_DIR}/include/fieldlink.def" DESTINATION "${_def_dir}")
endif()
if(WIN32)
  install(FILES "${FIELDLINK_MSVC_IMPORT_LIB}" DESTINATION "${CMAKE_INSTALL_LIBDIR}")
endif()

if(TARGET fieldlink_cli)
  # The tool finds the library of its own installation, wherever that is.
  file(RELATIVE_PATH _lib_from_bin "${CMAKE_INSTALL_FULL_BINDIR}" "${CMAKE_INSTALL_FULL_LIBDIR}")
  set_target_properties(fieldlink_cli PROPERTIES INSTALL_RPATH "$ORIGIN/${_lib_from_bin}")
  install(TARGETS fieldlink_cli fieldlink-sim RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
endif()

# Each guide goes with the program it describes: the hosting guide and the
# trace's with the library, the simulator's, the calibration's, the
# console's and the trace's with the tools (packages may put the tools'
# guides elsewhere: debian/rules does). The Windows bundle holds them all
# in docs/, with Windows line ends (cmake/WindowsBundle.cmake).
set(FIELDLINK_TOOLS_DOCDIR "${CMAKE_INSTALL_DOCDIR}" CACHE STRING
    "where the guides of fieldlink and fieldlink-sim are installed")
set(_library_guides hosting.md trace.md)
set(_tool_guides simulator.md calibration.md console.md trace.md)
set(_guide_images "${PROJECT_SOURCE_DIR}/docs/images/console.png" "${PROJECT_SOURCE_DIR}/docs/images/calibration.png")
if(WIN32)
  foreach(_guide hosting.md simulator.md calibration.md console.md trace.md)
    _fieldlink_crlf("${PROJECT_SOURCE_DIR}/docs/${_guide}" docs)
  endforeach()
  _fieldlink_crlf("${PROJECT_SOURCE_DIR}/docs/examples/calibration.csv" docs/examples)
  install(FILES ${_guide_images} DESTINATION docs/images)
else()
  install(FILES "${PROJECT_SOURCE_DIR}/README.md" DESTINATION "${_readme_dir}")
  list(TRANSFORM _library_guides PREPEND "${PROJECT_SOURCE_DIR}/docs/")
  install(FILES ${_library_guides} DESTINATION "${_guide_dir}")
  if(TARGET fieldlink_cli)
    list(TRANSFORM _tool_guides PREPEND "${PROJECT_SOURCE_DIR}/docs/")
    install(FILES ${_tool_guides} DESTINATION "${FIELDLINK_TOOLS_DOCDIR}")
    install(FILES "${PROJECT_SOURCE_DIR}/docs/examples/calibration.csv"
            DESTINATION "${FIELDLINK_TOOLS_DOCDIR}/examples")
    install(FILES ${_guide_images} DESTINATION "${FIELDLINK_TOOLS_DOCDIR}/images")
  endif()
endif()

if(NOT WIN32)
  install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" "${PROJECT_SOURCE_DIR}/THIRD-PARTY-NOTICES.md"
          DESTINATION "${CMAKE_INSTALL_DOCDIR}")
  set(_man1_pages ${FIELDLINK_MAN1_PAGES})
  list(FILTER _man1_pages EXCLUDE REGEX "/fieldlink-gateway\\.1$")
  install(FILES ${_man1_pages} DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
  if(NOT _man1_pages STREQUAL FIELDLINK_MAN1_PAGES)
    # fieldlink-gateway(1)'s FILES name the guide and the unit where this
    # install puts them.
    install(CODE "
      set(FIELDLINK_FILE_IN \"${FIELDLINK_MAN_DIR}/fieldlink-gateway.1\")
      set(FIELDLINK_FILE_OUT \"${FIELDLINK_MAN_DIR}/install/fieldlink-gateway.1\")
      set(FIELDLINK_FILE_DIR \"${CMAKE_INSTALL_MANDIR}/man1\")
      set(FIELDLINK_FOLDERS \"DOCDIR=${FIELDLINK_GATEWAY_DOCDIR};UNIT_DIR=${FIELDLINK_SYSTEMD_UNIT_DIR}\")
      set(FIELDLINK_CONFIGURED_DOCDIR \"${FIELDLINK_GATEWAY_DOCDIR_FULL}\")
      set(FIELDLINK_CONFIGURED_UNIT_DIR \"${FIELDLINK_SYSTEMD_UNIT_DIR_FULL}\")
      set(FIELDLINK_MODE replace)
      include(\"${PROJECT_SOURCE_DIR}/cmake/install_for_prefix.cmake\")")
  endif()
  install(FILES "${PROJECT_SOURCE_DIR}/docs/man/fieldlink.3" DESTINATION "${CMAKE_INSTALL_MANDIR}/man3")

  set(_cmake_dir "${CMAKE_INSTALL_LIBDIR}/cmake/fieldlink")
  install(EXPORT fieldlinkTargets NAMESPACE fieldlink:: DESTINATION "${_cmake_dir}")
  configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/templates/fieldlinkConfig.cmake.in"
    "${FIELDLINK_PACKAGE_DIR}/install/fieldlinkConfig.cmake" INSTALL_DESTINATION "${_cmake_dir}")
  install(FILES "${FIELDLINK_PACKAGE_DIR}/install/fieldlinkConfig.cmake"
                "${FIELDLINK_PACKAGE_DIR}/fieldlinkConfigVersion.cmake"
          DESTINATION "${_cmake_dir}")

  # fieldlink.pc names its prefix relative to its own folder, so that the
  # installed tree can be moved (or unpacked elsewhere) and still serve. A
  # system package names its prefix as it is (/usr), so that pkg-config
  # recognises the system's folders and gives plain -lfieldlink.
  option(FIELDLINK_PKGCONFIG_RELOCATABLE "fieldlink.pc finds its prefix from where it lies" ON)
  if(FIELDLINK_PKGCONFIG_RELOCATABLE)
    file(RELATIVE_PATH _pc_up "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
    set(prefix "\${pcfiledir}/${_pc_up}")
  else()
    set(prefix "${CMAKE_INSTALL_PREFIX}")
  endif()
  set(libdir "${CMAKE_INSTALL_LIBDIR}")
  set(includedir "${CMAKE_INSTALL_INCLUDEDIR}")
  set(version "${PROJECT_VERSION}")
  configure_file("${CMAKE_CURRENT_LIST_DIR}/templates/fieldlink.pc.in"
                 "${PROJECT_BINARY_DIR}/pkgconfig/fieldlink.pc" @ONLY)
  install(FILES "${PROJECT_BINARY_DIR}/pkgconfig/fieldlink.pc"
          DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endif()

