#!/bin/sh
# install_test.sh BUILD_DIR SOURCE_DIR VERSION - installs the build into a scratch prefix, moves
# the prefix elsewhere (the package must be relocatable), then builds the C and C++
# examples against it with find_package(QuorixKelpo) and with pkg-config, for both
# builds of the library, and runs the simulator-linked ones and the installed kelpo.
set -eu
build=$1
source=$2
version=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cmake --install "$build" --prefix "$scratch/staged" >/dev/null
mv "$scratch/staged" "$scratch/prefix"
prefix=$scratch/prefix

check_example_output() {
    grep -q "^opened logger 12345678 (product 0x0C41) in slot 0$" "$1"
    grep -q "^port 2  123  \[4\] DE AD BE EF$" "$1"
}

for variant in OFF ON; do
    cmake -S "$source/examples" -B "$scratch/example-$variant" -DCMAKE_PREFIX_PATH="$prefix" \
        -DKELPO_EXAMPLE_SIM=$variant >/dev/null
    cmake --build "$scratch/example-$variant" >/dev/null
done
for example in kelpo_example kelpo_example_cpp; do
    "$scratch/example-ON/$example" >"$scratch/cmake.out"
    check_example_output "$scratch/cmake.out"
done
echo "find_package(QuorixKelpo): C and C++ examples built with both targets; simulator-linked runs saw their frame"

export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
for package in quorix_kelpo quorix_kelpo_sim; do
    [ "$(pkg-config --modversion $package)" = "$version" ]
    # shellcheck disable=SC2046
    cc -std=c99 -Wall -Wextra -Werror "$source/examples/kelpo_example.c" $(pkg-config --cflags --libs $package) \
        -o "$scratch/example-$package"
    # shellcheck disable=SC2046
    c++ -std=c++17 -Wall -Wextra -Werror "$source/examples/kelpo_example.cpp" $(pkg-config --cflags --libs $package) \
        -o "$scratch/example-cpp-$package"
done
for example in example-quorix_kelpo_sim example-cpp-quorix_kelpo_sim; do
    LD_LIBRARY_PATH="$prefix/lib" "$scratch/$example" >"$scratch/pkgconfig.out"
    check_example_output "$scratch/pkgconfig.out"
done
[ -f "$prefix/include/quorix_kelpo.hpp" ] && [ -f "$prefix/include/quorix_kelpo_types.hpp" ]
echo "pkg-config: C and C++ examples built with both packages; simulator-linked runs saw their frame"

"$prefix/bin/kelpo" --sim demo >"$scratch/demo.out"
grep -q "^6. What happened: the 3 frames sent on port 1 arrived on port 2" "$scratch/demo.out"
echo "installed kelpo found the installed simulator build"

# The manual page renders without warnings and the completion loads and completes.
man_page=$prefix/share/man/man1/kelpo.1
[ -f "$man_page" ]
if command -v man >/dev/null; then
    MANWIDTH=80 man --warnings -l "$man_page" >"$scratch/man.out" 2>"$scratch/man.err"
    [ ! -s "$scratch/man.err" ] || { cat "$scratch/man.err" >&2; exit 1; }
    for heading in SYNOPSIS COMMANDS "EXIT STATUS" EXAMPLES; do grep -q "^$heading" "$scratch/man.out"; done
    for command in list info set reset dump send gen replay stat demo bridge; do
        grep -q "^       $command" "$scratch/man.out" || { echo "man page lacks $command" >&2; exit 1; }
    done
fi
completed=$(bash -c '. "$1"; COMP_WORDS=(kelpo --sim st); COMP_CWORD=2; _kelpo; echo "${COMPREPLY[*]}"' sh \
    "$prefix/share/bash-completion/completions/kelpo")
[ "$completed" = "stat" ]
echo "manual page renders; bash completion loads and completes"

# The bridge's service and udev examples, with the installed program's path filled in.
grep -q "^ExecStart=$scratch/staged/bin/kelpo bridge " "$prefix/share/quorix-kelpo/kelpo-bridge@.service"
grep -q 'ENV{SYSTEMD_WANTS}+="kelpo-bridge@' "$prefix/share/quorix-kelpo/61-kelpo-bridge.rules"
echo "the bridge's systemd unit and udev rule are in share/quorix-kelpo"
