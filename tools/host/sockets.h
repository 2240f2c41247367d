// sockets.h - the TCP and UDP sockets of kelpo serve and of the tool's socketcand client,
// behind one interface: sockets_posix.cpp has them for Linux, sockets_win32.cpp for Windows
// (Winsock). Sockets of a server are non-blocking and waited on with Poll; a Waker
// lets other threads end a Poll.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "formats/network_address.h"

namespace kelpo::net {

using SocketId = intptr_t;  // a descriptor, or a Winsock SOCKET
constexpr SocketId kNoSocket = -1;

// Makes sockets usable (Winsock's start); throws ToolFailure when it cannot.
void Start();

// A listening TCP socket, non-blocking; kNoSocket with the reason in why.
SocketId Listen(const Endpoint &at, std::string &why);
// The address a socket is bound to.
Endpoint LocalEndpoint(SocketId socket);

// NoDescriptors: Accept found a connection waiting but the process (or the system) has
// no descriptor left for it.
enum class Io { Done, WouldBlock, Closed, Failed, NoDescriptors };

// The system's send buffer of an accepted connection, fixed rather than grown: what a
// client has not read waits in the server's bounded output, where it is counted.
constexpr int kClientSendBuffer = 256 * 1024;
// The receive buffers of an accepted connection and the send buffer of the tool's
// client, small and fixed: a sender cannot run far ahead of what the server has
// handled (about 4,000 frame messages between them), and a client's bytes the server
// has not read yet stay few.
constexpr int kClientReceiveBuffer = 64 * 1024;

// A waiting connection, non-blocking, with small writes sent at once; kNoSocket with
// WouldBlock when none waits, or Failed with the reason in why.
SocketId Accept(SocketId listener, Endpoint &peer, Io &result, std::string &why);
// Returns the bytes moved (Done), or 0 with WouldBlock, Closed (the peer ended the
// connection) or Failed (reason in why).
size_t Receive(SocketId socket, char *data, size_t size, Io &result, std::string &why);
size_t Send(SocketId socket, const char *data, size_t size, Io &result, std::string &why);
void Close(SocketId socket);

// A blocking TCP connection to HOST (a name or an IPv4 address) and port, for the
// tool's client; kNoSocket with the reason in why.
SocketId Connect(const std::string &host, uint16_t port, std::string &why);
// A non-blocking TCP connection to HOST and port, for the tool's client: it waits in
// Poll for the connection (and for cancel, a Waker's socket, to become readable) until
// the deadline; kNoSocket with the reason in why (cancelled: "interrupted").
SocketId ConnectWithin(const std::string &host, uint16_t port, std::chrono::steady_clock::time_point deadline,
                       SocketId cancel, std::string &why);
// Ends the sending side of a connection: the peer reads to the end of what was sent.
void ShutdownSending(SocketId socket);
// Waits until the socket has bytes to read or the time passes (false). A negative
// timeout waits without limit.
bool WaitReadable(SocketId socket, int timeoutMs);

// A UDP socket that may broadcast, bound to the address (port 0); kNoSocket with the
// reason in why.
SocketId OpenBroadcast(const Endpoint &from, std::string &why);
bool SendDatagram(SocketId socket, const Endpoint &to, const std::string &data, std::string &why);

// This machine's name.
std::string HostName();

struct PollEntry {
    SocketId socket = kNoSocket;              // kNoSocket: an entry Poll passes over
    bool read = false, write = false;         // asked for
    bool readable = false, writable = false;  // found (an error or hang-up counts as both)
};

// Waits until an entry is ready or the time passes (a negative timeout: no limit).
// False with the reason in why when the wait itself failed.
bool Poll(std::vector<PollEntry> &entries, std::chrono::nanoseconds timeout, std::string &why);

// Ends a Poll from another thread: its socket (or descriptor) becomes readable at
// Wake and stays so until Clear. Wakes coalesce; the waiting thread clears it before it
// looks at what the waking threads published, so that no wake is lost.
class Waker {
public:
    Waker();
    ~Waker();
    Waker(const Waker &) = delete;
    Waker &operator=(const Waker &) = delete;
    SocketId Socket() const { return read_; }
    void Wake();
    void Clear();

private:
    SocketId read_ = kNoSocket, write_ = kNoSocket;
    std::atomic<bool> pending_{false};
};

}  // namespace kelpo::net
