#!/usr/bin/env bash
# Builds the consumer program in its own project and runs it, fieldlink
# coming from:
#   cmake PREFIX               the CMake package installed below PREFIX
#   pkg-config PREFIX [ARGS]   the pkg-config file installed below PREFIX
#                              (ARGS go to pkg-config)
#   subdirectory SOURCE_DIR    the source tree, through add_subdirectory: the
#                              library alone, nothing of it installed, built
#                              into the including project's output folders
#   build-tree BUILD_DIR       the CMake package of a build tree (fieldlink_DIR)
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
  subdirectory)
    consumer_with_cmake -DFIELDLINK_SOURCE_DIR="$from" -DCONSUMER_OUTPUT_DIR="$WORK/out"
    [[ -f $WORK/out/libfieldlink.so.$FIELDLINK_VERSION ]] ||
      fail "the library is not in the including project's output folder"
    [[ ! -e $WORK/cmake/fieldlink/bin && ! -e $WORK/cmake/fieldlink/tools ]] ||
      fail "more than the library was built"
    "$CMAKE_COMMAND" --install "$WORK/cmake" --prefix "$WORK/installed" >/dev/null
    [[ $(tree_listing "$WORK/installed") == bin/consumer ]] ||
      fail "installing the including project installs fieldlink too: $(tree_listing "$WORK/installed")"
    ;;
  build-tree)
    consumer_with_cmake -Dfieldlink_DIR="$from/cmake"
    ;;
  *) fail "unknown mode $mode" ;;
esac
