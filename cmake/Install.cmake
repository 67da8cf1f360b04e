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
install(FILES "${PROJECT_SOURCE_DIR}/include/fieldlink.h"
              "${FIELDLINK_GENERATED_INCLUDE_DIR}/fieldlink_version.h"
        DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
install(FILES "${PROJECT_SOURCE_DIR}/include/fieldlink.def" DESTINATION "${_def_dir}")
if(WIN32)
  install(FILES "${FIELDLINK_MSVC_IMPORT_LIB}" DESTINATION "${CMAKE_INSTALL_LIBDIR}")
endif()

if(TARGET fieldlink_cli)
  # The tool finds the library of its own installation, wherever that is.
  file(RELATIVE_PATH _lib_from_bin "${CMAKE_INSTALL_FULL_BINDIR}" "${CMAKE_INSTALL_FULL_LIBDIR}")
  set_target_properties(fieldlink_cli PROPERTIES INSTALL_RPATH "$ORIGIN/${_lib_from_bin}")
  install(TARGETS fieldlink_cli fieldlink-sim RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
endif()

if(NOT WIN32)
  install(FILES "${PROJECT_SOURCE_DIR}/README.md" DESTINATION "${_readme_dir}")
endif()
install(FILES "${PROJECT_SOURCE_DIR}/docs/hosting.md" "${PROJECT_SOURCE_DIR}/docs/simulator.md"
              "${PROJECT_SOURCE_DIR}/docs/calibration.md"
        DESTINATION "${_guide_dir}")
install(FILES "${PROJECT_SOURCE_DIR}/docs/examples/calibration.csv"
        DESTINATION "${_guide_dir}/examples")

if(NOT WIN32)
  install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" "${PROJECT_SOURCE_DIR}/THIRD-PARTY-NOTICES.md"
          DESTINATION "${CMAKE_INSTALL_DOCDIR}")
  install(FILES ${FIELDLINK_MAN1_PAGES} DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
  install(FILES "${PROJECT_SOURCE_DIR}/docs/man/fieldlink.3" DESTINATION "${CMAKE_INSTALL_MANDIR}/man3")

  set(_cmake_dir "${CMAKE_INSTALL_LIBDIR}/cmake/fieldlink")
  install(EXPORT fieldlinkTargets NAMESPACE fieldlink:: DESTINATION "${_cmake_dir}")
  configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/templates/fieldlinkConfig.cmake.in"
    "${FIELDLINK_PACKAGE_DIR}/install/fieldlinkConfig.cmake" INSTALL_DESTINATION "${_cmake_dir}")
  install(FILES "${FIELDLINK_PACKAGE_DIR}/install/fieldlinkConfig.cmake"
                "${FIELDLINK_PACKAGE_DIR}/fieldlinkConfigVersion.cmake"
          DESTINATION "${_cmake_dir}")

  # fieldlink.pc names its prefix relative to its own folder, so that the
  # installed tree can be moved (or unpacked elsewhere) and still serve.
  file(RELATIVE_PATH _pc_up "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  set(prefix "\${pcfiledir}/${_pc_up}")
  set(libdir "${CMAKE_INSTALL_LIBDIR}")
  set(includedir "${CMAKE_INSTALL_INCLUDEDIR}")
  set(version "${PROJECT_VERSION}")
  configure_file("${CMAKE_CURRENT_LIST_DIR}/templates/fieldlink.pc.in"
                 "${PROJECT_BINARY_DIR}/pkgconfig/fieldlink.pc" @ONLY)
  install(FILES "${PROJECT_BINARY_DIR}/pkgconfig/fieldlink.pc"
          DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endif()

if(WIN32)
  include(cmake/WindowsBundle.cmake)
endif()
