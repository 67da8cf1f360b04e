# cmake -DPROGRAM=fieldlink -DOUT=commands.h2m -P man_commands.cmake: a
# help2man include file whose COMMANDS section holds each subcommand's own
# --help (its arguments and options), taken from the program itself, so
# that the man page lists every command with its options and never lags.
execute_process(COMMAND "${PROGRAM}" --help OUTPUT_VARIABLE _help RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --help failed")
endif()
string(REGEX REPLACE ".*\nSubcommands:\n" "" _list "${_help}")
string(REGEX MATCHALL "(^|\n)  [a-z][a-z0-9-]*" _names "${_list}")
set(_text "[COMMANDS]\n")
foreach(_name ${_names})
  string(STRIP "${_name}" _name)
  execute_process(COMMAND "${PROGRAM}" ${_name} --help OUTPUT_VARIABLE _sub RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} ${_name} --help failed")
  endif()
  # The device options, the same for every command, are on the page once.
  string(REGEX REPLACE "\n\nThe device, before or after the command:.*" "" _sub "${_sub}")
  string(REGEX REPLACE "\n  -h,--help [^\n]*" "" _sub "${_sub}")
  # roff: a backslash doubled, a line's leading dot or quote escaped.
  string(REPLACE "\\" "\\\\" _sub "${_sub}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" _sub "${_sub}")
  string(STRIP "${_sub}" _sub)
  string(REGEX REPLACE "\n*Options:$" "" _sub "${_sub}")  # none left but --help
  string(APPEND _text ".SS ${_name}\n.nf\n${_sub}\n.fi\n")
endforeach()
file(WRITE "${OUT}" "${_text}")
