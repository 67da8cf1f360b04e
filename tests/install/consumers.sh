#!/usr/bin/env bash
# Builds the consumer program in its own project and runs it, fieldlink
# coming from:
#   cmake PREFIX               the CMake package installed below PREFIX
#   pkg-config PREFIX [ARGS]   the pkg-config file installed below PREFIX
#                              (ARGS go to pkg-config)
#   subdirectory SOURCE_DIR    the source tree, through add_subdirectory
source "$(dirname "$0")/lib.sh"
mode=$1 from=$2
shift 2
fresh_dir "$WORK"
case $mode in
  cmake)
    consumer_with_cmake -DCMAKE_PREFIX_PATH="$from"
    found=$(sed -n 's/^fieldlink_DIR:PATH=//p' "$WORK/cmake/CMakeCache.txt")
    [[ $found == "$from/$LIBDIR/cmake/fieldlink" ]] || fail "find_package found fieldlink in $found"
    ;;
  pkg-config) consumer_with_pkgconfig "$from/$LIBDIR/pkgconfig" "$@" ;;
  subdirectory) consumer_with_cmake -DFIELDLINK_SOURCE_DIR="$from" ;;
  *) fail "unknown mode $mode" ;;
esac
