// device_events_linux.h - the kernel's device events (netlink uevents), by which the
// bridge hears of unplugged and plugged loggers without asking (Linux only).
#pragma once

namespace kelpo {

// A socket of the kernel's own device events, not blocking; -1 where they cannot be had
// (the bridge then learns of an unplug only from failed writes).
int OpenDeviceEvents();

// Reads every waiting device event; true when one of them has this subsystem and
// action. An unplugged logger's HID device is removed after its hidraw node, so by
// its "hid" remove event a rescan no longer lists the logger.
bool DeviceEvent(int fd, const char *subsystem, const char *action);

}  // namespace kelpo
