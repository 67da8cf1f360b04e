# Shared by the install checks (sourced). The test registration passes:
# FIELDLINK_VERSION, CMAKE_COMMAND, CC (the C compiler), WORK (a folder of
# the build tree for this check's files) and, natively, LIBDIR.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# A fresh, empty folder.
fresh_dir() {
  rm -rf "$1"
  mkdir -p "$1"
}

# The files and symbolic links below $1, one relative path a line, sorted;
# the CMake targets file of the build type shows as
# fieldlinkTargets-CONFIG.cmake.
tree_listing() {
  (cd "$1" && find . \( -type f -o -type l \) -printf '%P\n') |
    sed -E 's/fieldlinkTargets-[a-z]+\.cmake$/fieldlinkTargets-CONFIG.cmake/' | LC_ALL=C sort
}

# Fails unless the files below $1 are exactly the lines given on stdin.
expect_tree() {
  local expected actual
  expected=$(LC_ALL=C sort)
  actual=$(tree_listing "$1")
  if [[ $actual != "$expected" ]]; then
    diff <(echo "$expected") <(echo "$actual") >&2 || true
    fail "the files below $1 differ from the expected ones (<: missing, >: unexpected)"
  fi
}

# What a native installation holds below its prefix.
native_files() {
  cat <<EOF
bin/fieldlink
bin/fieldlink-gateway
bin/fieldlink-sim
include/fieldlink.h
include/fieldlink_version.h
$LIBDIR/cmake/fieldlink/fieldlinkConfig.cmake
$LIBDIR/cmake/fieldlink/fieldlinkConfigVersion.cmake
$LIBDIR/cmake/fieldlink/fieldlinkTargets-CONFIG.cmake
$LIBDIR/cmake/fieldlink/fieldlinkTargets.cmake
$LIBDIR/libfieldlink.so
$LIBDIR/libfieldlink.so.${FIELDLINK_VERSION%%.*}
$LIBDIR/libfieldlink.so.$FIELDLINK_VERSION
$LIBDIR/pkgconfig/fieldlink.pc
lib/systemd/system/fieldlink-gateway.service
share/doc/fieldlink/LICENSE
share/doc/fieldlink/README.md
share/doc/fieldlink/THIRD-PARTY-NOTICES.md
share/doc/fieldlink/calibration.md
share/doc/fieldlink/console.md
share/doc/fieldlink/examples/calibration.csv
share/doc/fieldlink/examples/gateway.yaml
share/doc/fieldlink/fieldlink.def
share/doc/fieldlink/gateway.md
share/doc/fieldlink/hosting.md
share/doc/fieldlink/images/calibration.png
share/doc/fieldlink/images/console.png
share/doc/fieldlink/simulator.md
share/doc/fieldlink/trace.md
share/man/man1/fieldlink-gateway.1
share/man/man1/fieldlink-sim.1
share/man/man1/fieldlink.1
share/man/man3/fieldlink.3
EOF
}

# Fails unless the library below prefix $1 has the SONAME of the major
# version, reached through the two links.
expect_soname() {
  local lib=$1/$LIBDIR soname=libfieldlink.so.${FIELDLINK_VERSION%%.*}
  [[ $(readlink "$lib/libfieldlink.so") == "$soname" ]] || fail "libfieldlink.so does not link to $soname"
  [[ $(readlink "$lib/$soname") == "libfieldlink.so.$FIELDLINK_VERSION" ]] ||
    fail "$soname does not link to libfieldlink.so.$FIELDLINK_VERSION"
  readelf -d "$lib/libfieldlink.so.$FIELDLINK_VERSION" | grep -q "Library soname: \[$soname\]" ||
    fail "the SONAME of libfieldlink.so.$FIELDLINK_VERSION is not $soname"
}

# Prints what "$@" printed, without carriage returns, once it has ended.
# Both outputs go through files: a Wine server that the program started
# would keep the test's pipes open for long after the program has ended.
output_of() {
  local out err status=0
  out=$(mktemp)
  err=$(mktemp)
  "$@" >"$out" 2>"$err" || status=$?
  cat "$err" >&2
  tr -d '\r' <"$out"
  rm -f "$out" "$err"
  return $status
}

# Runs a consumer program; it must succeed and print the version.
run_consumer() {
  local out
  out=$(output_of "$@") || fail "$1 failed"
  [[ $out == "fieldlink $FIELDLINK_VERSION" ]] || fail "$1 printed '$out'"
  echo "$1: $out"
}

# Builds the consumer project with CMake in $WORK/cmake and runs it. Extra
# arguments go to the configure step (where fieldlink comes from).
consumer_with_cmake() {
  local build=$WORK/cmake
  fresh_dir "$build"
  "$CMAKE_COMMAND" -S "$here/consumer" -B "$build" -G Ninja -DCMAKE_C_COMPILER="$CC" \
    -DFIELDLINK_WANTED_VERSION="$FIELDLINK_VERSION" "$@" >"$build.log" 2>&1 ||
    { cat "$build.log" >&2; fail "configuring the consumer failed"; }
  "$CMAKE_COMMAND" --build "$build" >>"$build.log" 2>&1 ||
    { cat "$build.log" >&2; fail "building the consumer failed"; }
  run_consumer "$build/consumer"
}

# Builds the consumer with the compiler and the flags of
# `pkg-config --cflags --libs fieldlink` of the .pc files in $1, and runs
# it. Extra arguments go to pkg-config.
consumer_with_pkgconfig() {
  local flags libdir
  fresh_dir "$WORK/pkg-config"
  export PKG_CONFIG_LIBDIR=$1 PKG_CONFIG_PATH=
  shift
  flags=$(pkg-config "$@" --cflags --libs fieldlink) || fail "pkg-config knows no fieldlink"
  libdir=$(pkg-config "$@" --variable=libdir fieldlink)
  echo "pkg-config: $flags"
  "$CC" -o "$WORK/pkg-config/consumer" "$here/consumer/consumer.c" $flags -Wl,-rpath,"$libdir" ||
    fail "building the consumer with pkg-config's flags failed"
  run_consumer "$WORK/pkg-config/consumer"
}
