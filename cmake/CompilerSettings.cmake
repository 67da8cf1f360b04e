# Flags shared by every target of the project (not by third-party code).
#
# Calibration results must be bit-identical on Linux x86-64 and on 32-bit
# Windows: no contraction into fused multiply-add anywhere, and on i686 the
# SSE2 unit instead of the x87 stack with its 80-bit intermediates.
add_library(fieldlink_flags INTERFACE)
target_compile_options(fieldlink_flags INTERFACE
  -Wall -Wextra -ffp-contract=off -fno-fast-math)
# clang's default budget of constant-evaluation steps is smaller than what
# the register map's compile-time check of its code tables (all 65536 codes)
# takes; GCC's is large enough.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_options(fieldlink_flags INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-fconstexpr-steps=16777216>)
endif()
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(i.86|x86)$")
  target_compile_options(fieldlink_flags INTERFACE -msse2 -mfpmath=sse)
endif()
if(WIN32)
  target_compile_definitions(fieldlink_flags INTERFACE
    WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
  # libgcc, libstdc++ and winpthread go into each binary, so that the DLL and
  # the programs import nothing but Windows system DLLs.
  target_link_options(fieldlink_flags INTERFACE -static -static-libgcc -static-libstdc++)
endif()
if(FIELDLINK_SANITIZE)
  target_compile_options(fieldlink_flags INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(fieldlink_flags INTERFACE -fsanitize=address,undefined)
endif()
if(FIELDLINK_SANITIZE_THREAD)
  target_compile_options(fieldlink_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(fieldlink_flags INTERFACE -fsanitize=thread)
endif()
