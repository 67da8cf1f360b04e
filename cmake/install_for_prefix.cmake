# Run by `cmake --install` (install(CODE)): installs a file that names the
# installation's own folders, written for the prefix that the install is
# given, so that `cmake --install build/native --prefix /opt/fieldlink`
# names /opt/fieldlink/..., not the folders of the prefix that the tree was
# configured with. Set by the caller:
#   FIELDLINK_FILE_IN    the file to install
#   FIELDLINK_FILE_OUT   where its copy for this prefix is written first
#   FIELDLINK_FILE_DIR   the folder it goes to (relative: below the prefix)
#   FIELDLINK_FOLDERS    NAME=FOLDER pairs (relative: below the prefix)
#   FIELDLINK_MODE       configure: @NAME@ becomes each folder's full path
#                        (configure_file @ONLY); replace: each configure-time
#                        full path FIELDLINK_CONFIGURED_NAME becomes the
#                        full path of NAME for this prefix
foreach(_pair IN LISTS FIELDLINK_FOLDERS)
  string(FIND "${_pair}" "=" _at)
  string(SUBSTRING "${_pair}" 0 ${_at} _name)
  math(EXPR _at "${_at} + 1")
  string(SUBSTRING "${_pair}" ${_at} -1 _folder)
  cmake_path(ABSOLUTE_PATH _folder BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE
             OUTPUT_VARIABLE ${_name})
  list(APPEND _names ${_name})
endforeach()
if(FIELDLINK_MODE STREQUAL "configure")
  configure_file("${FIELDLINK_FILE_IN}" "${FIELDLINK_FILE_OUT}" @ONLY)
else()
  file(READ "${FIELDLINK_FILE_IN}" _text)
  foreach(_name IN LISTS _names)
    string(REPLACE "${FIELDLINK_CONFIGURED_${_name}}" "${${_name}}" _text "${_text}")
  endforeach()
  file(WRITE "${FIELDLINK_FILE_OUT}" "${_text}")
endif()
cmake_path(ABSOLUTE_PATH FIELDLINK_FILE_DIR BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE
           OUTPUT_VARIABLE _destination)
file(INSTALL "${FIELDLINK_FILE_OUT}" DESTINATION "${_destination}")
