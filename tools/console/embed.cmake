# Writes OUTPUT, a C++ source that holds the files FILES (a list, separated
# by "|") as byte arrays, with their names, for the console to serve from
# memory: the page works with no file beside the program and no network.
#   cmake -DOUTPUT=assets_data.cpp -DFILES="a.html|b.js" -P embed.cmake
string(REPLACE "|" ";" _files "${FILES}")
set(_body "// Generated from tools/console/web by embed.cmake: do not edit.\n#include \"assets.h\"\n\nnamespace fieldlink::console {\nnamespace {\n")
set(_table "")
set(_n 0)
foreach(_file IN LISTS _files)
  file(READ "${_file}" _hex HEX)
  string(LENGTH "${_hex}" _len)
  math(EXPR _size "${_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," _bytes "${_hex}")
  get_filename_component(_name "${_file}" NAME)
  string(APPEND _body "const char kFile${_n}[] = {${_bytes}};\n")
  string(APPEND _table "    {\"${_name}\", std::string_view(kFile${_n}, ${_size})},\n")
  math(EXPR _n "${_n} + 1")
endforeach()
string(APPEND _body "}  // namespace\n\nconst std::vector<Asset>& assets() {\n  static const std::vector<Asset> all{\n${_table}  };\n  return all;\n}\n\n}  // namespace fieldlink::console\n")
file(WRITE "${OUTPUT}.tmp" "${_body}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
