# Install rules (cmake --install, and the packages made from them): the
# library, its header and the generated version header, the export
# definition file, the two tools and the docs; on Linux also a pkg-config
# file and a CMake package exporting fieldlink::fieldlink. Nothing of the
# tests, the benchmarks or the test device is installed.
include(CMakePackageConfigHelpers)

if(WIN32)
  # The Windows bundle: README at the top, beside bin/, include/ and lib/,
  # the guides in docs/ (where README's links point); the export definition
  # file with the import libraries.
  set(_readme_dir .)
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

install(FILES "${PROJECT_SOURCE_DIR}/README.md" DESTINATION "${_readme_dir}")
install(FILES "${PROJECT_SOURCE_DIR}/docs/hosting.md" "${PROJECT_SOURCE_DIR}/docs/simulator.md"
        DESTINATION "${_guide_dir}")
install(FILES "${PROJECT_SOURCE_DIR}/docs/examples/calibration.csv"
        DESTINATION "${_guide_dir}/examples")

if(NOT WIN32)
  set(_cmake_dir "${CMAKE_INSTALL_LIBDIR}/cmake/fieldlink")
  install(EXPORT fieldlinkTargets NAMESPACE fieldlink:: DESTINATION "${_cmake_dir}")
  configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/templates/fieldlinkConfig.cmake.in"
    "${PROJECT_BINARY_DIR}/cmake/fieldlinkConfig.cmake" INSTALL_DESTINATION "${_cmake_dir}")
  # The SONAME carries the major version: any release of the same major
  # version serves a consumer.
  write_basic_package_version_file("${PROJECT_BINARY_DIR}/cmake/fieldlinkConfigVersion.cmake"
    VERSION "${PROJECT_VERSION}" COMPATIBILITY SameMajorVersion)
  install(FILES "${PROJECT_BINARY_DIR}/cmake/fieldlinkConfig.cmake"
                "${PROJECT_BINARY_DIR}/cmake/fieldlinkConfigVersion.cmake"
          DESTINATION "${_cmake_dir}")

  set(FIELDLINK_PC_TEMPLATE "${CMAKE_CURRENT_LIST_DIR}/templates/fieldlink.pc.in")
  configure_file("${CMAKE_CURRENT_LIST_DIR}/templates/install_pkgconfig.cmake.in"
                 "${PROJECT_BINARY_DIR}/cmake/install_pkgconfig.cmake" @ONLY)
  install(SCRIPT "${PROJECT_BINARY_DIR}/cmake/install_pkgconfig.cmake")
endif()

if(WIN32)
  # What the bundle says about itself and about the libmodbus inside the DLL.
  configure_file("${CMAKE_CURRENT_LIST_DIR}/templates/VERSION.txt.in"
                 "${PROJECT_BINARY_DIR}/bundle/VERSION.txt" @ONLY NEWLINE_STYLE CRLF)
  install(FILES "${PROJECT_BINARY_DIR}/bundle/VERSION.txt" DESTINATION .)
  install(FILES "${LIBMODBUS_LICENSE_FILE}" DESTINATION . RENAME libmodbus-COPYING.LESSER.txt)
  # The mingw-w64 runtime linked into every binary (winpthreads among it)
  # asks for its notices to travel with the binaries: Debian's copyright
  # file of that runtime holds them all.
  set(FIELDLINK_MINGW_NOTICES "/usr/share/doc/mingw-w64-i686-dev/copyright" CACHE FILEPATH
      "copyright notices of the mingw-w64 runtime, shipped in the Windows bundle")
  install(FILES "${FIELDLINK_MINGW_NOTICES}" DESTINATION . RENAME mingw-w64-runtime-copyright.txt)
endif()
