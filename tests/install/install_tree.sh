#!/usr/bin/env bash
# Installs the native build BUILD_DIR into PREFIX (cmake --install) and checks
# the tree: exactly the expected files, the SONAME and its links, a
# pkg-config file that leads to that prefix, tools that show the version and run on
# the installed library.
source "$(dirname "$0")/lib.sh"
build_dir=$1 prefix=$2
fresh_dir "$prefix"
"$CMAKE_COMMAND" --install "$build_dir" --prefix "$prefix" >"$prefix.log" ||
  { cat "$prefix.log" >&2; fail "cmake --install failed"; }

native_files | expect_tree "$prefix"
expect_soname "$prefix"
# fieldlink.pc leads to this prefix from wherever the tree lies.
[[ $(realpath "$(PKG_CONFIG_LIBDIR=$prefix/$LIBDIR/pkgconfig pkg-config --variable=prefix fieldlink)") == \
   $(realpath "$prefix") ]] || fail "fieldlink.pc does not lead to the prefix $prefix"

# The gateway's unit runs the program of this prefix and names its guide here,
# whatever prefix the tree was configured with.
unit=$prefix/lib/systemd/system/fieldlink-gateway.service
for line in "ExecStartPre=$prefix/bin/fieldlink-gateway --check /etc/fieldlink/gateway.yaml" \
            "ExecStart=$prefix/bin/fieldlink-gateway /etc/fieldlink/gateway.yaml"; do
  grep -qxF "$line" "$unit" || fail "the installed unit lacks '$line': $(grep '^Exec' "$unit")"
done
guide=$(sed -nE 's|^Documentation=.*file://(\S+).*|\1|p' "$unit")
[[ $guide == "$prefix/share/doc/fieldlink/gateway.md" && -f $guide ]] ||
  fail "the installed unit names the guide '$guide', not the one of $prefix"
# So do the FILES of fieldlink-gateway(1): what they name is below this
# prefix and installed, or the site's (/etc, /var).
named=$(sed -nE 's/^\.IR? (\/[^ ]+).*/\1/p' "$prefix/share/man/man1/fieldlink-gateway.1" |
  sed 's/\\-/-/g')
[[ $(grep -c "^$prefix/" <<<"$named") -ge 3 ]] || fail "fieldlink-gateway.1 names no file of $prefix: $named"
while read -r file; do
  case $file in
    "$prefix"/*) [[ -e $file ]] || fail "fieldlink-gateway.1 names $file, which the install lacks" ;;
    /etc/* | /var/*) ;;
    *) fail "fieldlink-gateway.1 names $file, outside the prefix $prefix" ;;
  esac
done <<<"$named"

for tool in fieldlink fieldlink-sim; do
  [[ $("$prefix/bin/$tool" --version) == "$tool $FIELDLINK_VERSION" ]] ||
    fail "$tool --version does not print '$tool $FIELDLINK_VERSION'"
done
loaded=$(ldd "$prefix/bin/fieldlink" | sed -nE 's/^\s*libfieldlink\.so\.[0-9]+ => (\S+).*/\1/p')
[[ -n $loaded && $(realpath "$loaded") == $(realpath "$prefix/$LIBDIR/libfieldlink.so.$FIELDLINK_VERSION") ]] ||
  fail "the installed fieldlink loads '$loaded', not the installed library"
[[ $("$prefix/bin/fieldlink" eval 1000 --coeffs 1,2,0.5) == "1000 -> 502001" ]] ||
  fail "the installed fieldlink does not evaluate a calibration"
echo "installed tree in $prefix: as expected"
