#!/bin/sh
# deb_test.sh BUILD VERSION LIBDIR CC PYTHON CXX - makes the Debian package of the Linux build BUILD
# with cpack and checks it as a user gets it: its control fields (shlibdeps Depends,
# shlibs), every file in its place with the library links, its postinst with and without
# udev, and, installed by dpkg into a throw-away root (and removed again), the SONAMEs,
# the tool running --sim demo, the C and C++ examples built through the package's
# pkg-config file, and the Python package through python-can, with LD_LIBRARY_PATH
# only into that root.
set -eu
build=$1 version=$2 libdir=$3 cc=$4 python=$5 cxx=$6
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
./usr/include/quorix_kelpo.hpp
./usr/include/quorix_kelpo_types.hpp
$u/cmake/QuorixKelpo/QuorixKelpoConfig.cmake
$u/cmake/QuorixKelpo/QuorixKelpoConfigVersion.cmake
$u/cmake/QuorixKelpo/QuorixKelpoTargets.cmake
$u/pkgconfig/quorix_kelpo.pc
$u/pkgconfig/quorix_kelpo_sim.pc
./lib/udev/rules.d/60-quorix-kelpo.rules
./usr/share/doc/quorix-kelpo/LICENSE
./usr/share/doc/quorix-kelpo/README.md
./usr/share/doc/quorix-kelpo/examples/kelpo_example.c
./usr/share/doc/quorix-kelpo/examples/kelpo_example.cpp
./usr/share/man/man1/kelpo.1
./usr/share/bash-completion/completions/kelpo
./usr/lib/python3/dist-packages/quorix_kelpo/__init__.py
./usr/lib/python3/dist-packages/quorix_kelpo/can_bus.py
./usr/lib/python3/dist-packages/quorix_kelpo/py.typed
./usr/lib/python3/dist-packages/quorix_kelpo/view/static/index.html
./usr/lib/python3/dist-packages/quorix_kelpo-$version.dist-info/METADATA
./usr/lib/python3/dist-packages/quorix_kelpo-$version.dist-info/entry_points.txt
LIST
if [ -f "$build/dotnet/Quorix.Kelpo.dll" ]; then  # the .NET assembly, where Mono's mcs built it
    for entry in Quorix.Kelpo.dll Quorix.Kelpo.xml Quorix.Kelpo.dll.config; do
        grep -qxF "$u/cli/quorix-kelpo/$entry" "$scratch/contents" || missing="$missing
  $u/cli/quorix-kelpo/$entry"
    done
    grep -qxF ./usr/share/doc/quorix-kelpo/examples/KelpoExample.cs "$scratch/contents" || missing="$missing
  ./usr/share/doc/quorix-kelpo/examples/KelpoExample.cs"
fi
[ -z "$missing" ] || fail "the package lacks:$missing"
stray=$(grep -vE '^\./(usr/|lib/$|lib/udev/)' "$scratch/contents" || true)
[ -z "$stray" ] || fail "files outside /usr and /lib/udev: $stray"
echo "contents: library and simulator build with their links, kelpo with manual page and completion,"
echo "  C and C++ headers, CMake package, pkg-config files, udev rule, Python package, docs, licence and example"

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
head -n 1 "$scratch/demo.out" | grep -qF "with $root/usr/bin/../$libdir/libQUORIX_KELPO_sim.so.1 (export table 1.0.100)" &&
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
# The C++ example with the package's quorix_kelpo.hpp (found through the same -I).
# shellcheck disable=SC2046
"$cxx" -std=c++17 -Wall -Wextra -Werror "$root/usr/share/doc/quorix-kelpo/examples/kelpo_example.cpp" \
    $(pkg-config --cflags --libs quorix_kelpo_sim) -o "$scratch/example-cpp"
"$scratch/example-cpp" >"$scratch/example-cpp.out" 2>&1
grep -q "^opened logger 12345678 (product 0x0C41) in slot 0" "$scratch/example-cpp.out" &&
    grep -q "^port 2  123  \[4\] DE AD BE EF" "$scratch/example-cpp.out" ||
    { cat "$scratch/example-cpp.out"; fail "the C++ example built from the package"; }
echo "the C++ example built with the package's quorix_kelpo.hpp ran"

# The Python package found as Debian's python3 finds packaged modules, registered with
# python-can, loading the simulator build from the root and sending a frame across the bus.
PYTHONPATH=$root/usr/lib/python3/dist-packages "$python" - "$root" "$version" >"$scratch/python.out" 2>&1 <<'PY' ||
import importlib.metadata as metadata
import sys
import time

import can
import quorix_kelpo

root, version = sys.argv[1:3]
assert quorix_kelpo.__file__.startswith(root + "/"), quorix_kelpo.__file__
assert metadata.version("quorix_kelpo") == version, metadata.version("quorix_kelpo")
assert "kelpo" in [entry.name for entry in metadata.entry_points(group="can.interface")]
library = quorix_kelpo.load(simulated=True)
assert library.path.startswith(root + "/"), library.path
with can.Bus(interface="kelpo", channel="1,2", simulated=True) as bus:
    bus.send(can.Message(arbitration_id=0x123, data=b"\xde\xad\xbe\xef", is_extended_id=False, channel=1))
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        message = bus.recv(timeout=1)
        if message is not None and message.arbitration_id == 0x123 and message.channel == 2:
            break
    else:
        sys.exit("the frame sent on port 1 did not arrive on port 2")
print(f"quorix_kelpo {version} from the root, with {library.path}: 123#DEADBEEF crossed the bus")
PY
    { cat "$scratch/python.out"; fail "the Python package from the package"; }
cat "$scratch/python.out"

dpkg_root --remove quorix-kelpo
left=$(cd "$root" && find . ! -type d ! -path './var/lib/dpkg/*')
[ -z "$left" ] || fail "dpkg --remove left: $left"
echo "dpkg removed it without a trace"
