# cmake -DGROFF=... -DPAGE=page.1 -DTEXT=page.1.txt -P man_text.cmake: the
# man page as plain text with Windows line ends, for the Windows bundle.
execute_process(COMMAND "${GROFF}" -man -Tascii -P-cbou "${PAGE}"
                OUTPUT_VARIABLE _text RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "groff failed on ${PAGE}")
endif()
string(REPLACE "\n" "\r\n" _text "${_text}")
file(WRITE "${TEXT}" "${_text}")
