# The Windows bundle, made by CPack from the install rules of the win32
# build (scripts/package). The Debian packages come from debian/, built by
# debhelper (scripts/debian-packages).
set(CPACK_PACKAGE_NAME fieldlink)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "the fieldlink developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "drives field devices over Modbus and calibrates their readings")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR ZIP)
if(WIN32)
  set(CPACK_PACKAGE_FILE_NAME "fieldlink-${PROJECT_VERSION}-win32")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
endif()

include(CPack)
