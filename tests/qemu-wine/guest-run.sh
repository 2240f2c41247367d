#!/bin/sh
# guest-run.sh - runs inside the QEMU guest, in a chroot of the host: brings up what
# Wine's HID bus driver and the tests need (udevd, which tells Wine of plugs and
# unplugs; the loopback interface for the logger socket), keeps one Wine session up
# and runs the Windows HID tests, then the round-trip timer under Wine and under the
# Linux build against a uhid logger and then a gadget logger. Results go to the
# shared folder for scripts/qemu-wine-tests. hidraw's drops are counted by kprobe
# events (guest-probes.sh); KELPO_GUEST_REPEAT runs the tests alone that many times,
# KELPO_GUEST_HOG beside that many busy loops (scripts/guest-soak).
#   guest-run.sh LINUX_BUILD_DIR RESULTS_DIR    (RESULTS_DIR holds the session's prefix)
linux=$1
results=$2
repo=$(cd "$(dirname "$0")/../.." && pwd)
mingw=$repo/build/mingw
cache=$repo/build/qemu-guest
cd "$results" || exit 1
# The KELPO_* variables of the host's run (KELPO_QEMU_FILTER: a GoogleTest filter).
set -a
. "$results/guest-env"
set +a
status=0
. "$repo/tests/support/guest-probes.sh"
now() { date +%s%N; }
since() { echo $((($(now) - $1) / 1000000)); }
find_tool() {
    for candidate in "$@"; do
        command -v "$candidate" 2>/dev/null && return 0
    done
    return 1
}
wine=$(find_tool wine64 /usr/lib/wine/wine64 /usr/lib64/wine/wine64 wine)
wineserver=$(find_tool wineserver /usr/lib/wine/wineserver /usr/lib64/wine/wineserver)

busybox ip link set lo up
"$cache/udev/systemd-udevd" --daemon 2>udevd.log || { echo "kelpo-wine-guest: udevd did not start"; status=1; }
"$linux/tests/qemu-wine/kelpo_logger_socket" 47017 || status=1
export KELPO_LOGGER_PORT=47017

export WINEPREFIX="$results/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
"$wineserver" -p
started=$(now)
# The session's services (winedevice.exe with the HID bus driver) start with its
# first program.
"$wine" cmd /c exit </dev/null >/dev/null 2>&1
echo "kelpo-wine-guest: the Wine session started in $(since "$started") ms"

started=$(now)
. "$repo/tests/support/guest-hog.sh"
# Output to a file: written to the console, Wine adds terminal control sequences.
timeout --kill-after=5 "${KELPO_GUEST_TIMEOUT:-300}" "$wine" "$mingw/bin/kelpo_wine_hid_tests.exe" --gtest_color=no \
    --gtest_filter="${KELPO_QEMU_FILTER:-*}" --gtest_repeat="${KELPO_GUEST_REPEAT:-1}" \
    --gtest_output=xml:kelpo_wine_hid_tests.xml </dev/null >kelpo_wine_hid_tests.log 2>&1 || status=1
kelpo_hog_stop
tr -d '\r' <kelpo_wine_hid_tests.log
echo "kelpo-wine-guest: the Windows HID tests took $(since "$started") ms"
if [ -n "$KELPO_GUEST_REPEAT" ]; then # a soak: the tests alone
    "$wineserver" -k 2>/dev/null
    echo $status >rc.tmp
    mv rc.tmp rc
    exit
fi

# Round trips of every command, the Linux build and the DLL under Wine, on one logger
# of each transport in turn (its device program ends with its input).
time_commands() { # transport, device program
    mkfifo /tmp/logger.in
    "$linux/tests/qemu/$2" </tmp/logger.in >/tmp/logger.out &
    exec 3>/tmp/logger.in
    echo "create 6e3d c41 1234ABCD" >&3
    timeout 10 sh -c 'until grep -q "^ok" /tmp/logger.out; do sleep 0.05; done' || status=1
    timeout 120 "$linux/tests/qemu-wine/kelpo_command_timing" 20 >/tmp/timing.linux.$1 || status=1
    timeout 120 "$wine" "$mingw/bin/kelpo_command_timing.exe" 20 </dev/null >/tmp/timing.raw 2>/tmp/timing.err || status=1
    tr -d '\r' </tmp/timing.err
    tr -d '\r' </tmp/timing.raw >/tmp/timing.wine.$1
    exec 3>&-
    wait
    rm -f /tmp/logger.in
}
started=$(now)
time_commands uhid kelpo_uhid_logger
time_commands gadget kelpo_gadget_logger
{
    printf '%-24s %12s %12s %12s %12s\n' command "uhid Linux" "uhid Wine" "gadget Linux" "gadget Wine"
    awk 'FNR == 1 { file++ } { value[file, $1] = $2; if (file == 1) order[++n] = $1 }
         END { for (i = 1; i <= n; i++) printf "%-24s %12s %12s %12s %12s\n", order[i],
               value[1, order[i]], value[2, order[i]], value[3, order[i]], value[4, order[i]] }' \
        /tmp/timing.linux.uhid /tmp/timing.wine.uhid /tmp/timing.linux.gadget /tmp/timing.wine.gadget
} >timing.txt
echo "kelpo-wine-guest: the round trips took $(since "$started") ms"

"$wineserver" -k 2>/dev/null
echo $status >rc.tmp
mv rc.tmp rc
