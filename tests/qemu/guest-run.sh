#!/bin/sh
# guest-run.sh - runs inside the QEMU guest, in a chroot of the host: the kernel HID
# tests against virtual loggers (or, with KELPO_QEMU_BENCH set, the benchmark), bounded
# in time, their result left in the results folder (shared with the host) for
# scripts/qemu-tests. hidraw's drops are counted by kprobe events (guest-probes.sh);
# KELPO_GUEST_REPEAT runs the tests that many times, KELPO_GUEST_HOG beside that many
# busy loops (scripts/guest-soak).
#   guest-run.sh BUILD_DIR RESULTS_DIR
build=$1
results=$2
cd "$results" || exit 1
# The KELPO_* variables of the host's run.
set -a
. "$results/guest-env"
set +a
. "$(dirname "$0")/../support/guest-probes.sh"
. "$(dirname "$0")/../support/guest-hog.sh"
if [ -n "$KELPO_QEMU_BENCH" ]; then
    timeout --kill-after=5 300 "$build/tests/qemu/kelpo_qemu_bench" >"$results/bench.txt"
    rc=$?
    # Through the SocketCAN bridge, beside the library's own rate.
    timeout --kill-after=5 120 "$build/tests/qemu/kelpo_bridge_bench" >>"$results/bench.txt" || [ $rc -ne 0 ] || rc=1
    [ $rc -eq 0 ]
else
    timeout --kill-after=5 "${KELPO_GUEST_TIMEOUT:-400}" "$build/tests/qemu/kelpo_qemu_tests" --gtest_color=no \
        --gtest_filter="${KELPO_QEMU_FILTER:-*}" --gtest_repeat="${KELPO_GUEST_REPEAT:-1}" \
        --gtest_output="xml:$results/kelpo_qemu_tests.xml"
    rc=$?
    # The SocketCAN bridge against vcan interfaces.
    timeout --kill-after=5 120 "$build/tests/qemu/kelpo_bridge_qemu_tests" --gtest_color=no \
        --gtest_filter="${KELPO_QEMU_FILTER:-*}" --gtest_output="xml:$results/kelpo_bridge_qemu_tests.xml" ||
        [ $rc -ne 0 ] || rc=1
    [ $rc -eq 0 ]
fi
rc=$?
kelpo_hog_stop
echo $rc >"$results/rc.tmp"
mv "$results/rc.tmp" "$results/rc"
