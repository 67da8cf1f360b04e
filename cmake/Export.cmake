# fieldlink for find_package(fieldlink CONFIG) straight from its build tree
# (fieldlink_DIR=<build>/cmake): the imported target fieldlink::fieldlink,
# as the installed package gives it (Install.cmake), pointing into the
# build and source trees.
include(CMakePackageConfigHelpers)

set(FIELDLINK_PACKAGE_DIR "${PROJECT_BINARY_DIR}/cmake")
# The SONAME carries the major version: any release of the same major
# version serves a consumer. One file for the build tree and the install.
write_basic_package_version_file("${FIELDLINK_PACKAGE_DIR}/fieldlinkConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}" COMPATIBILITY SameMajorVersion)
if(NOT WIN32)
  export(TARGETS fieldlink NAMESPACE fieldlink::
         FILE "${FIELDLINK_PACKAGE_DIR}/fieldlinkTargets.cmake")
  configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/templates/fieldlinkConfig.cmake.in"
    "${FIELDLINK_PACKAGE_DIR}/fieldlinkConfig.cmake"
    INSTALL_DESTINATION "${FIELDLINK_PACKAGE_DIR}" INSTALL_PREFIX "${PROJECT_BINARY_DIR}")
endif()
