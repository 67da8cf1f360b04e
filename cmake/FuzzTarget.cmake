# libFuzzer targets (preset fuzz: clang, AddressSanitizer and
# UndefinedBehaviorSanitizer). The library's own sources are compiled into
# every target with coverage instrumentation, so that the fuzzer sees inside
# them; the shared library of the same tree is not used.
#
#   fieldlink_fuzz_target(NAME SOURCES... [LIBRARIES...] [SECONDS n])
#
# declares the program fuzz_NAME from fuzz/NAME/, whose committed seed
# inputs are in fuzz/NAME/corpus and whose kept failures are in
# fuzz/NAME/regressions, and two CTest tests:
#   fuzz_NAME_regressions  runs every kept failure once;
#   fuzz_NAME              fuzzes for SECONDS (default 15) from the seeds,
#                          adding what it finds to build/<preset>/fuzz/NAME/corpus
#                          and writing any failing input there as crash-...
include_guard(GLOBAL)

# In the cache, so that every folder that includes this file sees them.
set(FIELDLINK_FUZZ_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
                         -fno-omit-frame-pointer CACHE INTERNAL "the fuzz targets' sanitizers")
# The coverage that guides them, short of what fuzz/coverage_ignored.txt
# names.
set(FIELDLINK_FUZZ_COVERAGE -fsanitize=fuzzer-no-link
    "-fsanitize-coverage-ignorelist=${PROJECT_SOURCE_DIR}/fuzz/coverage_ignored.txt"
    CACHE INTERNAL "the fuzz targets' coverage")

# The library's sources, as the shared library target lists them.
function(_fieldlink_fuzzable_library)
  if(TARGET fieldlink_fuzzable)
    return()
  endif()
  get_target_property(_dir fieldlink SOURCE_DIR)
  get_target_property(_sources fieldlink SOURCES)
  list(FILTER _sources INCLUDE REGEX "\\.(c|cpp)$")
  list(TRANSFORM _sources PREPEND "${_dir}/")
  add_library(fieldlink_fuzzable STATIC ${_sources})
  target_include_directories(fieldlink_fuzzable
    PUBLIC "${PROJECT_SOURCE_DIR}/include" "${FIELDLINK_GENERATED_INCLUDE_DIR}"
    PRIVATE "${_dir}")
  target_compile_options(fieldlink_fuzzable PUBLIC ${FIELDLINK_FUZZ_FLAGS}
                                            PRIVATE ${FIELDLINK_FUZZ_COVERAGE})
  target_link_options(fieldlink_fuzzable PUBLIC -fsanitize=address,undefined)
  target_link_libraries(fieldlink_fuzzable PUBLIC modbus::modbus PRIVATE fieldlink_flags)
endfunction()

function(fieldlink_fuzz_target name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "SECONDS" "SOURCES;LIBRARIES")
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 15)
  endif()
  _fieldlink_fuzzable_library()

  set(_target fuzz_${name})
  set(_home "${PROJECT_SOURCE_DIR}/fuzz/${name}")
  set(_work "${CMAKE_BINARY_DIR}/fuzz/${name}")
  file(MAKE_DIRECTORY "${_work}/corpus")
  if(NOT IS_DIRECTORY "${_home}/corpus" OR NOT IS_DIRECTORY "${_home}/regressions")
    message(FATAL_ERROR "fuzz target ${name}: ${_home}/corpus and ${_home}/regressions must exist")
  endif()

  add_executable(${_target} ${ARG_SOURCES})
  target_compile_options(${_target} PRIVATE -fsanitize=fuzzer ${FIELDLINK_FUZZ_COVERAGE})
  target_link_options(${_target} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${_target} PRIVATE fieldlink_fuzzable fieldlink_flags ${ARG_LIBRARIES})

  add_test(NAME ${_target}_regressions
           COMMAND ${_target} -runs=0 "-artifact_prefix=${_work}/" "${_home}/regressions")
  # New inputs go to the first folder, the build tree's; the seeds stay as
  # committed. -timeout bounds one input, -rss_limit_mb the memory.
  add_test(NAME ${_target}
           COMMAND ${_target} -max_total_time=${ARG_SECONDS} -timeout=10 -rss_limit_mb=2048
                   -print_final_stats=1 "-artifact_prefix=${_work}/"
                   "${_work}/corpus" "${_home}/corpus")
  set_tests_properties(${_target}_regressions ${_target} PROPERTIES LABELS fuzz)
  math(EXPR _limit "${ARG_SECONDS} * 2 + 60")
  set_tests_properties(${_target} PROPERTIES TIMEOUT ${_limit})
endfunction()
