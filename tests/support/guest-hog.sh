# guest-hog.sh - sourced by the guest scripts: with KELPO_GUEST_HOG=N, N busy loops at
# the default priority run beside the tests, as a loaded machine's other programs do
# (scripts/guest-soak); kelpo_hog_stop ends them.
kelpo_hogs=""
i=0
while [ "$i" -lt "${KELPO_GUEST_HOG:-0}" ]; do
    sh -c 'while :; do :; done' &
    kelpo_hogs="$kelpo_hogs $!"
    i=$((i + 1))
done
[ -z "$kelpo_hogs" ] || echo "kelpo-guest: ${KELPO_GUEST_HOG} busy loops run beside the tests"
kelpo_hog_stop() {
    [ -z "$kelpo_hogs" ] || kill $kelpo_hogs 2>/dev/null
    kelpo_hogs=""
}
