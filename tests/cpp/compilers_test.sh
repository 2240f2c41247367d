#!/bin/sh
# compilers_test.sh SOURCE_DIR GXX CLANGXX - compiles the C++ interface's tests and the
# C++ example with both compilers, as C++17 and as C++20, warnings as errors, so that
# the header stays clean for either compiler a user has.
set -eu
source=$1
shift
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for compiler in "$@"; do
    for standard in c++17 c++20; do
        for file in "$source"/tests/cpp/*_test.cpp "$source"/examples/kelpo_example.cpp; do
            "$compiler" -std=$standard -O2 -Wall -Wextra -Wpedantic -Wshadow -Werror -I"$source/include" \
                -I"$source" -c "$file" -o "$scratch/out.o"
        done
        echo "$(basename "$compiler") -std=$standard: the tests and the example compile without a warning"
    done
done
