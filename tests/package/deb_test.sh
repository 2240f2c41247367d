#!/bin/sh
# deb_test.sh BUILD VERSION LIBDIR CC - makes the Debian package of the Linux build BUILD
# with cpack and checks it as a user gets it: its control fields (shlibdeps Depends,
# shlibs), every file in its place with the library links, its postinst with and without
# udev, and, installed by dpkg into a throw-away root (and removed again), the SONAMEs,
# the tool running --sim demo and the C example built through the package's pkg-config
# file, with LD_LIBRARY_PATH only into that root.
set -eu
build=$1 version=$2 libdir=$3 cc=$4
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "$*"; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log"; exit 1; }
arch=$(dpkg --print-architecture)
deb=$scratch/out/quorix-kelpo_${version}_$arch.deb
[ -f "$deb" ] || fail "cpack made no $(basename "$deb"): $(ls "$scratch/out")"

# ---- control fields and files --------------------------------------------------------
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = quorix-kelpo ] && [ "$(field Version)" = "$version" ] &&
    [ "$(field Architecture)" = "$arch" ] || { dpkg-deb --info "$deb"; fail "wrong package fields"; }
depends=$(field Depends)
for package in libc6 libstdc++6; do
    case ", $depends" in
        *", $package (>= "*) ;;
        *) fail "Depends lacks a versioned $package: $depends" ;;
    esac
done
dpkg-deb --control "$deb" "$scratch/control"
grep -qx "libQUORIX_KELPO 1 quorix-kelpo (>= $version)" "$scratch/control/shlibs" ||
    fail "shlibs: $(cat "$scratch/control/shlibs")"
[ -x "$scratch/control/postinst" ] || fail "no executable postinst"
echo "fields: quorix-kelpo $version $arch, Depends: $depends"

# ---- contents: path, or path -> link target -----------------------------------------
dpkg-deb --contents "$deb" | awk '{ $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }' >"$scratch/contents"
u=./usr/$libdir
missing=""
while read -r entry; do
    grep -qxF "$entry" "$scratch/contents" || missing="$missing
  $entry"
done <<LIST
./usr/bin/kelpo
$u/libQUORIX_KELPO.so.$version
$u/libQUORIX_KELPO.so.1 -> libQUORIX_KELPO.so.$version
$u/libQUORIX_KELPO.so -> libQUORIX_KELPO.so.1
$u/libQUORIX_KELPO_sim.so.$version
$u/libQUORIX_KELPO_sim.so.1 -> libQUORIX_KELPO_sim.so.$version
$u/libQUORIX_KELPO_sim.so -> libQUORIX_KELPO_sim.so.1
./usr/include/quorix_kelpo.h
./usr/include/quorix_kelpo_sim.h
$u/cmake/QuorixKelpo/QuorixKelpoConfig.cmake
$u/cmake/QuorixKelpo/QuorixKelpoConfigVersion.cmake
$u/cmake/QuorixKelpo/QuorixKelpoTargets.cmake
$u/pkgconfig/quorix_kelpo.pc
$u/pkgconfig/quorix_kelpo_sim.pc
./lib/udev/rules.d/60-quorix-kelpo.rules
./usr/share/doc/quorix-kelpo/LICENSE
./usr/share/doc/quorix-kelpo/README.md
./usr/share/doc/quorix-kelpo/examples/kelpo_example.c
LIST
[ -z "$missing" ] || fail "the package lacks:$missing"
stray=$(grep -vE '^\./(usr/|lib/$|lib/udev/)' "$scratch/contents" || true)
[ -z "$stray" ] || fail "files outside /usr and /lib/udev: $stray"
echo "contents: library and simulator build with their links, kelpo, headers, CMake package,"
echo "  pkg-config files, udev rule, docs, licence and example"

# ---- postinst: reloads udev's rules where udev runs, and never fails -----------------
mkdir "$scratch/fakebin" "$scratch/nobin"
# A stand-in for udevadm (and ldconfig) that logs its calls; UDEV_STATE says how udev fares.
cat >"$scratch/fakebin/udevadm" <<'FAKE'
#!/bin/sh
echo "${0##*/} $*" >>"$CALLS_LOG"
case "$UDEV_STATE $*" in
    "stopped control --ping") exit 1 ;;
    "stuck control --reload-rules") exit 1 ;;
esac
exit 0
FAKE
chmod +x "$scratch/fakebin/udevadm"
while read -r state path expected; do
    log=$scratch/udevadm-$state.log
    : >"$log"
    UDEV_STATE=$state CALLS_LOG=$log PATH=$scratch/$path /bin/sh "$scratch/control/postinst" configure \
        2>"$scratch/postinst-$state.err" || fail "postinst failed with udev $state"
    calls=$(tr '\n' '/' <"$log")
    [ "$calls" = "$expected" ] || fail "postinst with udev $state called udevadm: '$calls', expected '$expected'"
done <<CASES
running fakebin udevadm control --ping/udevadm control --reload-rules/udevadm trigger --subsystem-match=hidraw/
stopped fakebin udevadm control --ping/
stuck   fakebin udevadm control --ping/udevadm control --reload-rules/
absent  nobin
CASES
grep -q "could not reload the udev rules" "$scratch/postinst-stuck.err" || fail "postinst did not say the reload failed"
echo "postinst: reloads and triggers where udev runs; passes where it is stopped, fails or is absent"

# ---- installed by dpkg into a throw-away root --------------------------------------------
# Its maintainer scripts run outside the root, with the stand-in udevadm (udev running) and
# a stand-in ldconfig first on the path; Depends are not met in an empty root.
root=$scratch/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
cp "$scratch/fakebin/udevadm" "$scratch/fakebin/ldconfig"
dpkg_root() {
    UDEV_STATE=running CALLS_LOG=$scratch/dpkg-scripts.log PATH=$scratch/fakebin:$PATH \
        dpkg --root="$root" --force-script-chrootless --force-depends "$@" >"$scratch/dpkg.log" 2>&1 ||
        { cat "$scratch/dpkg.log"; fail "dpkg $*"; }
}
: >"$scratch/dpkg-scripts.log"
dpkg_root --install "$deb"
[ "$(tr '\n' '/' <"$scratch/dpkg-scripts.log")" = \
    "ldconfig /udevadm control --ping/udevadm control --reload-rules/udevadm trigger --subsystem-match=hidraw/" ] ||
    fail "dpkg's postinst ran: $(cat "$scratch/dpkg-scripts.log")"
echo "dpkg installed it into a throw-away root; its postinst refreshed the loader cache and reloaded udev"
lib=$root/usr/$libdir
for name in QUORIX_KELPO QUORIX_KELPO_sim; do
    soname=$(readelf -d "$lib/lib$name.so.$version" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
    [ "$soname" = "lib$name.so.1" ] || fail "lib$name.so.$version has the SONAME '$soname'"
    ! readelf -S "$lib/lib$name.so.$version" | grep -q '\.debug_info' || fail "lib$name.so.$version is not stripped"
done
echo "SONAMEs libQUORIX_KELPO.so.1 and libQUORIX_KELPO_sim.so.1, stripped"

export LD_LIBRARY_PATH="$lib"
"$root/usr/bin/kelpo" --sim demo >"$scratch/demo.out" 2>&1 || { cat "$scratch/demo.out"; fail "kelpo --sim demo failed"; }
head -n 1 "$scratch/demo.out" | grep -qF "with $root/usr/bin/../$libdir/libQUORIX_KELPO_sim.so.1 (library version $version)" &&
    grep -q "^6. What happened: the 3 frames sent on port 1 arrived on port 2" "$scratch/demo.out" ||
    { cat "$scratch/demo.out"; fail "kelpo --sim demo from the package"; }
"$root/usr/bin/kelpo" list >"$scratch/list.out" 2>&1 || true
! grep -q "cannot load" "$scratch/list.out" || { cat "$scratch/list.out"; fail "kelpo did not load the real build"; }
echo "the package's kelpo loaded both of its library builds and ran --sim demo"

export PKG_CONFIG_PATH="$lib/pkgconfig"
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Werror "$root/usr/share/doc/quorix-kelpo/examples/kelpo_example.c" \
    $(pkg-config --cflags --libs quorix_kelpo_sim) -o "$scratch/example"
needed=$(readelf -d "$scratch/example" | sed -n 's/.*Shared library: \[\(libQUORIX.*\)\]/\1/p')
[ "$needed" = "libQUORIX_KELPO_sim.so.1" ] || fail "the example needs '$needed', not the SONAME"
"$scratch/example" >"$scratch/example.out" 2>&1
grep -q "^opened logger 12345678 (product 0x0C41) in slot 0" "$scratch/example.out" &&
    grep -q "^port 2  123  \[4\] DE AD BE EF" "$scratch/example.out" ||
    { cat "$scratch/example.out"; fail "the example built from the package"; }
echo "the example built through the package's pkg-config file needs libQUORIX_KELPO_sim.so.1 and ran"

dpkg_root --remove quorix-kelpo
left=$(cd "$root" && find . ! -type d ! -path './var/lib/dpkg/*')
[ -z "$left" ] || fail "dpkg --remove left: $left"
echo "dpkg removed it without a trace"
