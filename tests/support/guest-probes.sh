# guest-probes.sh - sourced by the guest scripts (tests/qemu/guest-run.sh,
# tests/qemu-wine/guest-run.sh): kprobe events on hidraw's input path, each counted by
# a histogram trigger, so that the device programs can say what hidraw dropped: every
# input report the HID core hands to hidraw (hidraw_report_event, which queues it for
# each reader, at most 63 waiting, and drops it silently for a reader that is full)
# against every report a reader took (hidraw_read returning bytes). The events stay
# disabled (nothing goes to the trace buffer); their triggers count all the same.
kelpo_probes() {
    local tracing=/sys/kernel/tracing
    [ -d $tracing/events ] || mount -t tracefs tracefs $tracing 2>/dev/null || return 1
    echo 'p:kelpo/hidraw_report hidraw_report_event' >>$tracing/kprobe_events &&
        echo 'r64:kelpo/hidraw_read hidraw_read ret=$retval:s64' >>$tracing/kprobe_events &&
        echo 'hist:keys=common_pid:vals=hitcount' >$tracing/events/kelpo/hidraw_report/trigger &&
        echo 'hist:keys=common_pid:vals=hitcount if ret > 0' >$tracing/events/kelpo/hidraw_read/trigger
}
kelpo_probes || echo "kelpo-guest: no kprobe events on hidraw: its drops are not counted"
