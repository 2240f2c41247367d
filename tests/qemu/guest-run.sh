#!/bin/sh
# guest-run.sh - runs inside the QEMU guest, in a chroot of the host: the kernel HID
# tests against virtual loggers, bounded in time, their result left in the results
# folder (shared with the host) for scripts/qemu-tests.
#   guest-run.sh BUILD_DIR RESULTS_DIR
build=$1
results=$2
cd "$results" || exit 1
filter=*
[ -f "$results/gtest_filter" ] && filter=$(cat "$results/gtest_filter")
timeout --kill-after=5 400 "$build/tests/qemu/kelpo_qemu_tests" --gtest_color=no \
    --gtest_filter="$filter" --gtest_output="xml:$results/kelpo_qemu_tests.xml"
echo $? >"$results/rc.tmp"
mv "$results/rc.tmp" "$results/rc"
