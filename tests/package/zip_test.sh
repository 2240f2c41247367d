#!/bin/sh
# zip_test.sh BUILD VERSION OBJDUMP CC CXX PYTHON TOOLCHAIN RUNNER... - makes the Windows
# archive of the mingw build BUILD with cpack and checks it unpacked, as a user gets it:
# every file in its place; the version resource and export table of its stripped DLLs and
# of kelpo.exe; its kelpo.exe running --sim demo under Wine (RUNNER) with its DLLs; the C
# and C++ examples built with CC and CXX from its headers and import library and run, and
# built with CMake (TOOLCHAIN) through its CMake package.
set -eu
build=$1 version=$2 objdump=$3 cc=$4 cxx=$5 python=$6 toolchain=$7
shift 7
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

name=QUORIX_KELPO-$version-win64
cpack -G ZIP --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log"; exit 1; }
[ -f "$scratch/out/$name.zip" ] || { echo "cpack made no $name.zip:"; ls "$scratch/out"; exit 1; }
mkdir "$scratch/unpacked"
(cd "$scratch/unpacked" && cmake -E tar xf "$scratch/out/$name.zip")
[ "$(ls "$scratch/unpacked")" = "$name" ] || { echo "the archive holds more than the folder $name"; exit 1; }
top=$scratch/unpacked/$name

missing=""
for file in bin/QUORIX_KELPO.dll bin/QUORIX_KELPO_sim.dll bin/kelpo.exe \
    lib/QUORIX_KELPO.lib lib/libQUORIX_KELPO.dll.a lib/QUORIX_KELPO.def \
    lib/QUORIX_KELPO_sim.lib lib/libQUORIX_KELPO_sim.dll.a lib/QUORIX_KELPO_sim.def \
    include/quorix_kelpo.h include/quorix_kelpo_sim.h include/quorix_kelpo.hpp include/quorix_kelpo_types.hpp \
    examples/kelpo_example.c examples/kelpo_example.cpp \
    USING-WINDOWS.txt LICENSE; do
    [ -s "$top/$file" ] || missing="$missing $file"
done
extra="python/pyproject.toml python/quorix_kelpo/__init__.py python/quorix_kelpo/can_bus.py python/quorix_kelpo/view/static/index.html"
# The .NET assembly where the build made it (Mono's mcs was installed).
[ ! -f "$build/dotnet/Quorix.Kelpo.dll" ] ||
    extra="$extra dotnet/Quorix.Kelpo.dll dotnet/Quorix.Kelpo.xml dotnet/Quorix.Kelpo.dll.config dotnet/KelpoExample.cs dotnet/README.md"
for file in $extra; do
    [ -s "$top/$file" ] || missing="$missing $file"
done
[ -z "$missing" ] || { echo "the archive lacks:$missing"; exit 1; }
echo "the archive holds the DLLs, kelpo.exe, both import libraries, .def files, headers, example, licence,"
echo "  the Python package and, where it was built, the .NET assembly"

for dll in QUORIX_KELPO QUORIX_KELPO_sim; do
    if "$objdump" -h "$top/bin/$dll.dll" | grep -q '\.debug_'; then
        echo "bin/$dll.dll still carries debug information"
        exit 1
    fi
    "$python" "$here/check_pe.py" "$objdump" "$version" "$top/bin/$dll.dll" "$top/lib/$dll.def" \
        "$here/../wine/export_table.h"
done
"$python" "$here/check_pe.py" "$objdump" "$version" "$top/bin/kelpo.exe"

"$@" "$top/bin/kelpo.exe" --sim demo >"$scratch/demo.out" 2>&1 || { cat "$scratch/demo.out"; exit 1; }
head -n 1 "$scratch/demo.out" | grep -q "unpacked.*QUORIX_KELPO_sim.dll (export table 1.0.100)" &&
    grep -q "^6. What happened: the 3 frames sent on port 1 arrived on port 2" "$scratch/demo.out" ||
    { echo "kelpo.exe --sim demo from the archive:"; cat "$scratch/demo.out"; exit 1; }
echo "the archive's kelpo.exe ran --sim demo under Wine with the archive's simulator DLL"

"$cc" -std=c99 -Wall -Werror -I"$top/include" "$top/examples/kelpo_example.c" -L"$top/lib" -lQUORIX_KELPO_sim \
    -o "$top/bin/kelpo_example.exe"
"$@" "$top/bin/kelpo_example.exe" >"$scratch/example.out" 2>&1 || { cat "$scratch/example.out"; exit 1; }
grep -q "^opened logger 12345678 (product 0x0C41) in slot 0" "$scratch/example.out" &&
    grep -q "^port 2  123  \[4\] DE AD BE EF" "$scratch/example.out" ||
    { echo "the example built from the archive:"; cat "$scratch/example.out"; exit 1; }
echo "the C example built from the archive's header and import library ran and saw its frame"

# A static C++ runtime, so that the program needs no DLL of the toolchain.
"$cxx" -std=c++17 -Wall -Wextra -Werror -static -I"$top/include" "$top/examples/kelpo_example.cpp" \
    "$top/lib/libQUORIX_KELPO_sim.dll.a" -o "$top/bin/kelpo_example_cpp.exe"
"$@" "$top/bin/kelpo_example_cpp.exe" >"$scratch/example-cpp.out" 2>&1 || { cat "$scratch/example-cpp.out"; exit 1; }
grep -q "^opened logger 12345678 (product 0x0C41) in slot 0" "$scratch/example-cpp.out" &&
    grep -q "^port 2  123  \[4\] DE AD BE EF" "$scratch/example-cpp.out" ||
    { echo "the C++ example built from the archive:"; cat "$scratch/example-cpp.out"; exit 1; }
echo "the C++ example built from the archive's quorix_kelpo.hpp and import library ran and saw its frame"

cmake -S "$top/examples" -B "$scratch/example-cmake" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DQuorixKelpo_DIR="$top/lib/cmake/QuorixKelpo" -DKELPO_EXAMPLE_SIM=ON >"$scratch/cmake.log" 2>&1 &&
    cmake --build "$scratch/example-cmake" >>"$scratch/cmake.log" 2>&1 ||
    { cat "$scratch/cmake.log"; exit 1; }
echo "the C and C++ examples built with find_package(QuorixKelpo) from the archive"
