# CLI11, a header-only library, for the tools: Debian's package natively and
# the same headers in the cross build. The Windows build must not search
# /usr/include (it holds the build machine's C library headers), so at
# configure time a folder of the build tree gets a symbolic link to each
# header folder that is wanted, and only that folder goes on the include
# path. Defines the target fieldlink::cli11.

set(FIELDLINK_HOST_INCLUDE_DIR "/usr/include" CACHE PATH
    "where the build machine's header-only libraries (CLI11) live")

if(NOT TARGET fieldlink::cli11)
  add_library(fieldlink_cli11 INTERFACE)
  add_library(fieldlink::cli11 ALIAS fieldlink_cli11)
  if(CMAKE_CROSSCOMPILING)
    set(_hh "${CMAKE_BINARY_DIR}/_deps/hostheaders")
    if(NOT EXISTS "${FIELDLINK_HOST_INCLUDE_DIR}/CLI/CLI.hpp")
      message(FATAL_ERROR "CLI11 not found in ${FIELDLINK_HOST_INCLUDE_DIR}: run scripts/bootstrap")
    endif()
    file(MAKE_DIRECTORY "${_hh}")
    if(NOT EXISTS "${_hh}/CLI")
      file(CREATE_LINK "${FIELDLINK_HOST_INCLUDE_DIR}/CLI" "${_hh}/CLI" SYMBOLIC)
    endif()
    target_include_directories(fieldlink_cli11 SYSTEM INTERFACE "${_hh}")
  else()
    find_package(CLI11 CONFIG REQUIRED)
    target_link_libraries(fieldlink_cli11 INTERFACE CLI11::CLI11)
  endif()
endif()
