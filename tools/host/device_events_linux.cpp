// device_events_linux.cpp - the netlink socket of the kernel's device events and the
// matching of their SUBSYSTEM= and ACTION= fields.
#include "host/device_events_linux.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace kelpo {

int OpenDeviceEvents() {
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) return -1;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = 1;  // the kernel's own events
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool DeviceEvent(int fd, const char *subsystem, const char *action) {
    const std::string wantSubsystem = std::string("SUBSYSTEM=") + subsystem;
    const std::string wantAction = std::string("ACTION=") + action;
    bool seen = false;
    char message[8192];
    ssize_t length;
    while ((length = recv(fd, message, sizeof message - 1, 0)) > 0) {
        message[length] = '\0';
        bool subsystemMatches = false, actionMatches = false;
        for (ssize_t at = 0; at < length; at += static_cast<ssize_t>(std::strlen(message + at)) + 1) {
            subsystemMatches = subsystemMatches || wantSubsystem == message + at;
            actionMatches = actionMatches || wantAction == message + at;
        }
        seen = seen || (subsystemMatches && actionMatches);
    }
    return seen;
}

}  // namespace kelpo
