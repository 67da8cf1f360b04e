# The one version of the project, set in project(... VERSION ...), carried
# into a generated public header (fieldlink_version.h, beside fieldlink.h
# once installed) and into the Windows binaries' version resources.

set(FIELDLINK_GENERATED_INCLUDE_DIR "${PROJECT_BINARY_DIR}/include")
configure_file("${CMAKE_CURRENT_LIST_DIR}/templates/fieldlink_version.h.in"
               "${FIELDLINK_GENERATED_INCLUDE_DIR}/fieldlink_version.h" @ONLY)

# For programs that show the version without linking the library.
add_library(fieldlink_version INTERFACE)
target_include_directories(fieldlink_version INTERFACE "${FIELDLINK_GENERATED_INCLUDE_DIR}")

set(_fieldlink_rc_template "${CMAKE_CURRENT_LIST_DIR}/templates/versioninfo.rc.in")
# The copyright line of LICENSE, for the version resources and the packages.
file(STRINGS "${PROJECT_SOURCE_DIR}/LICENSE" FIELDLINK_COPYRIGHT REGEX "^Copyright ")

# fieldlink_version_resource(TARGET DESCRIPTION): on Windows, compiles a
# VERSIONINFO resource (file and product version, product name, the
# description) into TARGET's DLL or program.
function(fieldlink_version_resource target description)
  if(NOT WIN32)
    return()
  endif()
  get_target_property(_type ${target} TYPE)
  get_target_property(_name ${target} OUTPUT_NAME)
  if(NOT _name)
    set(_name ${target})
  endif()
  if(_type STREQUAL "SHARED_LIBRARY")
    set(FIELDLINK_RC_FILETYPE VFT_DLL)
    set(FIELDLINK_RC_FILENAME "${_name}.dll")
  else()
    set(FIELDLINK_RC_FILETYPE VFT_APP)
    set(FIELDLINK_RC_FILENAME "${_name}.exe")
  endif()
  set(FIELDLINK_RC_INTERNAL_NAME "${_name}")
  set(FIELDLINK_RC_DESCRIPTION "${description}")
  set(_rc "${PROJECT_BINARY_DIR}/versioninfo/${target}.rc")
  configure_file("${_fieldlink_rc_template}" "${_rc}" @ONLY)
  target_sources(${target} PRIVATE "${_rc}")
endfunction()
