// can_socket_linux.cpp - checking, opening and reading SocketCAN raw sockets.
#include "host/can_socket_linux.h"

#include <linux/can/raw.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/tool_errors.h"

namespace kelpo {

namespace {
// A frame for an interface whose send buffer stays full is dropped after this long.
constexpr int kSendTimeoutMs = 100;
constexpr int kSocketBuffer = 1 << 20;

std::string Errno(int error) {
    return std::strerror(error);
}
}  // namespace

int CheckInterface(const std::string &name) {
    // vcan is a module of its own, often not loaded: without it "ip link add" fails.
    const std::string create = "modprobe vcan && ip link add dev " + name + " type vcan && ip link set up " + name;
    unsigned index = if_nametoindex(name.c_str());
    if (index == 0) throw ToolFailure("there is no interface " + name + ": create it with: " + create);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw ToolFailure("a socket to look at " + name + " with: " + Errno(errno));
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", name.c_str());
    bool asked = ioctl(fd, SIOCGIFHWADDR, &request) == 0;
    const int type = request.ifr_hwaddr.sa_family;
    asked = asked && ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    const int error = errno;
    close(fd);
    if (!asked) throw ToolFailure("looking at interface " + name + ": " + Errno(error));
    if (type != ARPHRD_CAN) {
        throw ToolFailure(name + " is not a CAN interface: name a SocketCAN interface (a virtual one is made with: " +
                          "modprobe vcan && ip link add dev vcan0 type vcan && ip link set up vcan0)");
    }
    if (!(request.ifr_flags & IFF_UP)) throw ToolFailure(name + " is down: bring it up with: ip link set up " + name);
    return static_cast<int>(index);
}

int OpenCanSocket(const std::string &name, int index) {
    int fd = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    if (fd < 0) {
        const int error = errno;
        if (error == EAFNOSUPPORT || error == EPROTONOSUPPORT) {
            throw ToolFailure("this system has no SocketCAN raw sockets: load them with: modprobe can-raw");
        }
        if (error == EACCES || error == EPERM) {
            throw ToolFailure("no permission to open a CAN socket (" + Errno(error) +
                              "): run the bridge where SocketCAN sockets are allowed");
        }
        throw ToolFailure("opening a CAN socket: " + Errno(error));
    }
    const int off = 0, on = 1, buffer = kSocketBuffer;
    setsockopt(fd, SOL_CAN_RAW, CAN_RAW_RECV_OWN_MSGS, &off, sizeof off);
    setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);  // the kernel's drops, counted
    // Without it the socket never sees CAN FD frames, which would vanish uncounted.
    if (setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, sizeof on) != 0) {
        const int error = errno;
        close(fd);
        throw ToolFailure("letting a CAN socket see CAN FD frames: " + Errno(error));
    }
    // Room for bursts: forced where the user may, else up to the system's limit.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    }
    timeval sendTimeout{0, kSendTimeoutMs * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
    sockaddr_can address{};
    address.can_family = AF_CAN;
    address.can_ifindex = index;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        const int error = errno;
        close(fd);
        throw ToolFailure("binding a CAN socket to " + name + ": " + Errno(error));
    }
    return fd;
}

ssize_t ReadCanFrame(int socket, canfd_frame &frame, int flags, uint32_t &overflowSeen, uint64_t &dropped) {
    char control[CMSG_SPACE(sizeof(uint32_t))];
    iovec part{&frame, sizeof frame};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t length = recvmsg(socket, &message, flags);
    if (length <= 0) return length;
    for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
            uint32_t drops;
            std::memcpy(&drops, CMSG_DATA(c), sizeof drops);
            dropped += drops - overflowSeen;
            overflowSeen = drops;
        }
    }
    return length;
}

std::string InterfaceGoneHint(int error) {
    return error == ENODEV || error == ENXIO ? " (the interface was deleted)" : "";
}

}  // namespace kelpo
