# Header-only libraries for the tools: CLI11, fmt and nlohmann-json from
# Debian's packages natively, and the same headers in the cross build. The
# Windows build must not search /usr/include (it holds the build machine's C
# library headers), so at configure time a folder of the build tree gets a
# symbolic link to each header folder that is wanted, and only that folder
# goes on the include path. Defines fieldlink::cli11, fieldlink::fmt,
# fieldlink::json and fieldlink::boost (Asio and Beast, header-only).

set(FIELDLINK_HOST_INCLUDE_DIR "/usr/include" CACHE PATH
    "where the build machine's header-only libraries (CLI11, fmt, nlohmann-json) live")

# Links FOLDER of the build machine's headers into the cross build's own
# header folder, or stops with what to do when it is missing.
function(_fieldlink_host_header_folder folder probe)
  set(_hh "${CMAKE_BINARY_DIR}/_deps/hostheaders")
  if(NOT EXISTS "${FIELDLINK_HOST_INCLUDE_DIR}/${probe}")
    message(FATAL_ERROR "${probe} not found in ${FIELDLINK_HOST_INCLUDE_DIR}: run scripts/bootstrap")
  endif()
  file(MAKE_DIRECTORY "${_hh}")
  if(NOT EXISTS "${_hh}/${folder}")
    file(CREATE_LINK "${FIELDLINK_HOST_INCLUDE_DIR}/${folder}" "${_hh}/${folder}" SYMBOLIC)
  endif()
endfunction()

if(NOT TARGET fieldlink::cli11)
  set(_hh "${CMAKE_BINARY_DIR}/_deps/hostheaders")
  add_library(fieldlink_cli11 INTERFACE)
  add_library(fieldlink::cli11 ALIAS fieldlink_cli11)
  add_library(fieldlink_fmt INTERFACE)
  add_library(fieldlink::fmt ALIAS fieldlink_fmt)
  add_library(fieldlink_json INTERFACE)
  add_library(fieldlink::json ALIAS fieldlink_json)
  if(CMAKE_CROSSCOMPILING)
    _fieldlink_host_header_folder(CLI CLI/CLI.hpp)
    _fieldlink_host_header_folder(fmt fmt/format.h)
    _fieldlink_host_header_folder(nlohmann nlohmann/json.hpp)
    target_include_directories(fieldlink_cli11 SYSTEM INTERFACE "${_hh}")
    # fmt as headers alone: the cross build has no compiled fmt library.
    target_include_directories(fieldlink_fmt SYSTEM INTERFACE "${_hh}")
    target_compile_definitions(fieldlink_fmt INTERFACE FMT_HEADER_ONLY=1)
    target_include_directories(fieldlink_json SYSTEM INTERFACE "${_hh}")
  else()
    find_package(CLI11 CONFIG REQUIRED)
    target_link_libraries(fieldlink_cli11 INTERFACE CLI11::CLI11)
    find_package(fmt CONFIG REQUIRED)
    target_link_libraries(fieldlink_fmt INTERFACE fmt::fmt)
    find_package(nlohmann_json CONFIG REQUIRED)
    target_link_libraries(fieldlink_json INTERFACE nlohmann_json::nlohmann_json)
  endif()
endif()

# Boost's Asio and Beast, for the console's web server: headers only, from
# Debian's libboost-dev; Windows sockets underneath in the cross build.
if(NOT TARGET fieldlink::boost)
  add_library(fieldlink_boost INTERFACE)
  add_library(fieldlink::boost ALIAS fieldlink_boost)
  find_package(Threads REQUIRED)
  target_link_libraries(fieldlink_boost INTERFACE Threads::Threads)
  if(CMAKE_CROSSCOMPILING)
    _fieldlink_host_header_folder(boost boost/beast.hpp)
    target_include_directories(fieldlink_boost SYSTEM INTERFACE "${CMAKE_BINARY_DIR}/_deps/hostheaders")
    target_compile_definitions(fieldlink_boost INTERFACE _WIN32_WINNT=0x0601)
    target_link_libraries(fieldlink_boost INTERFACE ws2_32 mswsock)
  else()
    find_package(Boost 1.74 REQUIRED)
    target_link_libraries(fieldlink_boost INTERFACE Boost::headers)
  endif()
endif()
