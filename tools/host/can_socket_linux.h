// can_socket_linux.h - SocketCAN raw sockets for the bridge (Linux only): the checks
// that an interface can be bridged, the socket bound to it, and reading a frame with
// the kernel's count of frames it dropped for want of room.
#pragma once

#include <linux/can.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace kelpo {

// The interface must exist, be a CAN interface and be up. Returns its index; throws
// ToolFailure with the command that makes it otherwise.
int CheckInterface(const std::string &name);

// A raw CAN socket bound to the interface, its receive buffer enlarged and its sends
// bounded in time. It does not receive its own frames (the default, kept), so what the
// bridge sends never comes back to it; it receives CAN FD frames as well as classic
// ones, so that none passes unseen. Throws ToolFailure with the system's reason.
int OpenCanSocket(const std::string &name, int index);

// Reads one frame (flags as recvmsg's). Returns the bytes read, CAN_MTU for a classic
// frame (the first 16 bytes of frame, laid out as a can_frame) and CANFD_MTU for a
// CAN FD frame, or -1 with errno set; dropped grows by the frames the kernel dropped
// since the last read, overflowSeen keeping the kernel's running count.
ssize_t ReadCanFrame(int socket, canfd_frame &frame, int flags, uint32_t &overflowSeen, uint64_t &dropped);

// " (the interface was deleted)" for the errors a deleted interface gives, else empty.
std::string InterfaceGoneHint(int error);

}  // namespace kelpo
