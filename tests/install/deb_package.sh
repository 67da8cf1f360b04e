#!/usr/bin/env bash
# Makes the Debian package of the native build BUILD_DIR with CPack, checks
# its control fields (the version, dependencies computed from the binaries,
# the shlibs entry) and contents, and unpacks it into ROOT (dpkg -x), whose
# usr/ must hold exactly what an installation holds.
source "$(dirname "$0")/lib.sh"
build_dir=$1 root=$2
fresh_dir "$WORK"
"$CPACK_COMMAND" -G DEB --config "$build_dir/CPackConfig.cmake" -B "$WORK" >"$WORK/cpack.log" ||
  { cat "$WORK/cpack.log" >&2; fail "cpack failed"; }
deb=$WORK/fieldlink_${FIELDLINK_VERSION}_$(dpkg --print-architecture).deb
[[ -f $deb ]] || fail "no $deb"

major=${FIELDLINK_VERSION%%.*}
[[ $(dpkg-deb --field "$deb" Package) == fieldlink ]] || fail "the package is not named fieldlink"
[[ $(dpkg-deb --field "$deb" Version) == "$FIELDLINK_VERSION" ]] || fail "the package's version is not $FIELDLINK_VERSION"
depends=$(dpkg-deb --field "$deb" Depends)
echo "Depends: $depends"
[[ $depends =~ (^|, )libmodbus5\ \(\>=\ [0-9.]+\) ]] || fail "the package does not depend on libmodbus5"
[[ $depends =~ (^|, )libc6\ \( ]] || fail "the dependencies are not computed from the binaries"
dpkg-deb --info "$deb" shlibs | grep -qx "libfieldlink $major fieldlink (>= $FIELDLINK_VERSION)" ||
  fail "no shlibs entry for libfieldlink $major"

contents=$(dpkg-deb --contents "$deb")
for entry in "./usr/$LIBDIR/libfieldlink.so.$major -> libfieldlink.so.$FIELDLINK_VERSION" \
             "./usr/$LIBDIR/pkgconfig/fieldlink.pc" \
             "./usr/$LIBDIR/cmake/fieldlink/fieldlinkConfig.cmake" \
             "./usr/include/fieldlink.h" "./usr/bin/fieldlink"; do
  grep -qF -- " $entry" <<<"$contents" || fail "dpkg-deb --contents shows no $entry"
done

fresh_dir "$root"
dpkg -x "$deb" "$root"
native_files | expect_tree "$root/usr"
expect_soname "$root/usr"
grep -qx "prefix=/usr" "$root/usr/$LIBDIR/pkgconfig/fieldlink.pc" || fail "fieldlink.pc does not name /usr"
echo "$deb: as expected"
