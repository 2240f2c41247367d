#!/bin/sh
# wine-run.sh PREFIX PROGRAM [ARGUMENT...] - runs a cross-built Windows console program
# under Wine in the Wine prefix PREFIX, creating the prefix on first use.
# wine-run.sh PREFIX --init - only creates the prefix.
# The exit status is the program's. Creating a prefix takes a few seconds once; it is
# done under a lock, so programs started in parallel wait for one creation.
set -eu

prefix=$1
shift

export WINEPREFIX="$prefix"
export WINEDEBUG=-all
# No Mono or Gecko: the prefix serves console programs only, and their installers
# would ask through a window.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

find_tool() {
    for candidate in "$@"; do
        if command -v "$candidate" >/dev/null 2>&1; then
            command -v "$candidate"
            return 0
        fi
    done
    echo "wine-run.sh: none of $* found" >&2
    return 1
}
wine=$(find_tool wine64 /usr/lib/wine/wine64 /usr/lib64/wine/wine64 wine)
wineserver=$(find_tool wineserver /usr/lib/wine/wineserver /usr/lib64/wine/wineserver)

ready="$prefix/.kelpo-prefix-ready"
if [ ! -e "$ready" ]; then
    mkdir -p "$(dirname "$prefix")"
    exec 9>"$prefix.lock"
    flock 9
    if [ ! -e "$ready" ]; then
        rm -rf "$prefix"  # a half-made prefix from an interrupted run
        mkdir -p "$prefix"
        if ! timeout 300 "$wine" wineboot -i >"$prefix.log" 2>&1; then
            echo "wine-run.sh: creating the Wine prefix $prefix failed or timed out; see $prefix.log" >&2
            exit 1
        fi
        # The prefix is complete once its wineserver has written the registry and ended.
        timeout 120 "$wineserver" -w || true
        touch "$ready"
    fi
    exec 9>&-
fi

if [ "${1:-}" = "--init" ]; then
    exit 0
fi
# Wine starts its background services (services.exe, winedevice.exe, ...) with the
# first program of a session, and they inherit that program's output; whoever reads
# the output (ctest) would then wait for them to end. Starting them here, holding no
# output, avoids that; with the session already up this costs a few milliseconds.
"$wine" cmd /c exit </dev/null >/dev/null 2>&1 || true
exec "$wine" "$@"
