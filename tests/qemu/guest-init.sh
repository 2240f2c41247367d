#!/bin/busybox sh
# guest-init.sh - /init of the QEMU guest: loads the HID, USB gadget and 9p modules
# (each with the parameters beside it in modules/order), mounts the host's root
# read-only and the results folder read-write over 9p, and runs the guest script in a
# chroot of the host, so the host's own binaries run against the guest's kernel. The
# kernel hands kelpo_script, kelpo_build and kelpo_results over from its command line
# as environment variables.
/bin/busybox mkdir -p /proc /sys /dev /host /usr/bin /sbin /usr/sbin
/bin/busybox --install -s
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/shm /dev/pts
mount -t devpts devpts /dev/pts  # pseudo-terminals, for tests of what a terminal shows
while read -r module params; do
    insmod /modules/$module $params || echo "kelpo-guest: cannot load $module"
done </modules/order

run() {
    opts=trans=virtio,version=9p2000.L,msize=262144
    # Cached: a read of the uncached share returns at most one 9p message, and Wine reads
    # a program's sections with one pread each; it also halves Wine's start time.
    mount -t 9p -o $opts,ro,cache=loose hostroot /host || return 1
    mount -t proc proc /host/proc
    mount -t sysfs sysfs /host/sys
    mount -t configfs configfs /host/sys/kernel/config  # USB gadgets are made there
    mount -o rbind /dev /host/dev
    mount -t tmpfs tmpfs /host/dev/shm
    # A fresh, writable /tmp and /run. Where the sources or the build lie there on the
    # host (a clone in /tmp), their top folder is bound back into the fresh one.
    for dir in /tmp /run; do
        kept=""
        for path in "$kelpo_script" "$kelpo_build"; do
            case "$path" in
            $dir/*) top=${path#$dir/}; kept="$kept ${top%%/*}" ;;
            esac
        done
        for name in $kept; do
            mkdir -p "/kept$dir/$name" && mount -o bind "/host$dir/$name" "/kept$dir/$name"
        done
        mount -t tmpfs tmpfs /host$dir
        for name in $kept; do
            mkdir -p "/host$dir/$name" && mount -o bind "/kept$dir/$name" "/host$dir/$name"
        done
    done
    mkdir -p "/host$kelpo_results" 2>/dev/null
    mount -t 9p -o $opts results "/host$kelpo_results" || return 1
    chroot /host /bin/sh "$kelpo_script" "$kelpo_build" "$kelpo_results"
}
run
echo "kelpo-guest: finished with $?"
sync
poweroff -f
