// sockets_posix.cpp - the sockets of sockets.h on Linux: BSD sockets, ppoll, and an eventfd
// as the Waker.
#include "host/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/tool_errors.h"

namespace kelpo::net {

namespace {

sockaddr_in ToSockaddr(const Endpoint &endpoint) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(endpoint.address);
    address.sin_port = htons(endpoint.port);
    return address;
}

bool WouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

}  // namespace

void Start() {}

SocketId Listen(const Endpoint &at, std::string &why) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        why = std::strerror(errno);
        return kNoSocket;
    }
    // A restarted server takes its port again at once, even with old connections
    // still closing.
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = ToSockaddr(at);
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(fd, 64) != 0) {
        why = std::strerror(errno);
        close(fd);
        return kNoSocket;
    }
    return fd;
}

Endpoint LocalEndpoint(SocketId socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr *>(&address), &length);
    return {ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
}

SocketId Accept(SocketId listener, Endpoint &peer, Io &result, std::string &why) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    int fd = accept4(static_cast<int>(listener), reinterpret_cast<sockaddr *>(&address), &length,
                     SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        // A connection that went before it was taken, or a signal: nothing to take now.
        const bool exhausted = error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
        result = WouldBlock(error) || error == ECONNABORTED || error == EINTR ? Io::WouldBlock
                 : exhausted                                                  ? Io::NoDescriptors
                                                                              : Io::Failed;
        why = std::strerror(error);
        return kNoSocket;
    }
    const int on = 1, buffer = kClientSendBuffer, input = kClientReceiveBuffer;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &input, sizeof input);
    peer = {ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
    result = Io::Done;
    return fd;
}

size_t Receive(SocketId socket, char *data, size_t size, Io &result, std::string &why) {
    for (;;) {
        ssize_t n = recv(static_cast<int>(socket), data, size, 0);
        if (n > 0) {
            result = Io::Done;
            return static_cast<size_t>(n);
        }
        if (n == 0) {
            result = Io::Closed;
            return 0;
        }
        if (errno == EINTR) continue;
        result = WouldBlock(errno) ? Io::WouldBlock : Io::Failed;
        why = std::strerror(errno);
        return 0;
    }
}

size_t Send(SocketId socket, const char *data, size_t size, Io &result, std::string &why) {
    for (;;) {
        ssize_t n = send(static_cast<int>(socket), data, size, MSG_NOSIGNAL);
        if (n >= 0) {
            result = Io::Done;
            return static_cast<size_t>(n);
        }
        if (errno == EINTR) continue;
        result = WouldBlock(errno) ? Io::WouldBlock : errno == EPIPE || errno == ECONNRESET ? Io::Closed : Io::Failed;
        why = std::strerror(errno);
        return 0;
    }
}

void Close(SocketId socket) {
    if (socket != kNoSocket) close(static_cast<int>(socket));
}

SocketId Connect(const std::string &host, uint16_t port, std::string &why) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const std::string service = std::to_string(port);
    int error = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (error != 0) {
        why = gai_strerror(error);
        return kNoSocket;
    }
    int fd = -1;
    why = "no address";
    for (addrinfo *a = found; a != nullptr; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            why = std::strerror(errno);
            continue;
        }
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
        why = std::strerror(errno);
        close(fd);
        fd = -1;
    }
    freeaddrinfo(found);
    if (fd >= 0) {
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    return fd >= 0 ? fd : kNoSocket;
}

SocketId ConnectWithin(const std::string &host, uint16_t port, std::chrono::steady_clock::time_point deadline,
                       SocketId cancel, std::string &why) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const std::string service = std::to_string(port);
    int error = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (error != 0) {
        why = gai_strerror(error);
        return kNoSocket;
    }
    int fd = -1;
    why = "no address";
    for (addrinfo *a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            why = std::strerror(errno);
            continue;
        }
        const int buffer = kClientReceiveBuffer;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        if (connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
            why = std::strerror(errno);
            close(fd);
            fd = -1;
            continue;
        }
        std::vector<PollEntry> entries(cancel != kNoSocket ? 2 : 1);
        entries[0].socket = fd;
        entries[0].write = true;
        if (cancel != kNoSocket) {
            entries[1].socket = cancel;
            entries[1].read = true;
        }
        const auto left = std::max(std::chrono::steady_clock::duration(0), deadline - std::chrono::steady_clock::now());
        int failure = 0;
        socklen_t length = sizeof failure;
        if (!Poll(entries, left, why)) {
            failure = errno;
        } else if (cancel != kNoSocket && entries[1].readable) {
            why = "interrupted";
            close(fd);
            fd = -1;
            break;
        } else if (!entries[0].writable) {
            failure = ETIMEDOUT;
        } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) != 0) {
            failure = errno;
        }
        if (failure != 0) {
            why = std::strerror(failure);
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd >= 0) {
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    return fd >= 0 ? fd : kNoSocket;
}

void ShutdownSending(SocketId socket) {
    shutdown(static_cast<int>(socket), SHUT_WR);
}

bool WaitReadable(SocketId socket, int timeoutMs) {
    pollfd wait{static_cast<int>(socket), POLLIN, 0};
    for (;;) {
        int n = poll(&wait, 1, timeoutMs);
        if (n >= 0) return n > 0;
        if (errno != EINTR) return true;  // the read that follows reports the failure
    }
}

SocketId OpenBroadcast(const Endpoint &from, std::string &why) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        why = std::strerror(errno);
        return kNoSocket;
    }
    const int on = 1;
    sockaddr_in address = ToSockaddr({from.address, 0});
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        why = std::strerror(errno);
        close(fd);
        return kNoSocket;
    }
    return fd;
}

bool SendDatagram(SocketId socket, const Endpoint &to, const std::string &data, std::string &why) {
    sockaddr_in address = ToSockaddr(to);
    if (sendto(static_cast<int>(socket), data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&address),
               sizeof address) == static_cast<ssize_t>(data.size())) {
        return true;
    }
    why = std::strerror(errno);
    return false;
}

std::string HostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return "kelpo";
    return name;
}

bool Poll(std::vector<PollEntry> &entries, std::chrono::nanoseconds timeout, std::string &why) {
    std::vector<pollfd> waits(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        waits[i] = {static_cast<int>(entries[i].socket),
                    static_cast<short>((entries[i].read ? POLLIN : 0) | (entries[i].write ? POLLOUT : 0)), 0};
    }
    timespec limit{};
    if (timeout.count() >= 0) {
        limit.tv_sec = static_cast<time_t>(timeout.count() / 1000000000);
        limit.tv_nsec = static_cast<long>(timeout.count() % 1000000000);
    }
    if (ppoll(waits.data(), waits.size(), timeout.count() >= 0 ? &limit : nullptr, nullptr) < 0 && errno != EINTR) {
        why = std::strerror(errno);
        return false;
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        const short got = waits[i].revents;
        const bool broken = (got & (POLLERR | POLLHUP | POLLNVAL)) != 0;
        entries[i].readable = (got & POLLIN) != 0 || broken;
        entries[i].writable = (got & POLLOUT) != 0 || broken;
    }
    return true;
}

Waker::Waker() {
    read_ = write_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (read_ < 0) throw ToolFailure(std::string("making an event to wake the server: ") + std::strerror(errno));
}

Waker::~Waker() {
    close(static_cast<int>(read_));
}

void Waker::Wake() {
    if (pending_.exchange(true)) return;
    const uint64_t one = 1;
    // Fails only when the counter is full, which leaves it readable all the same.
    if (write(static_cast<int>(write_), &one, sizeof one) < 0 && errno != EAGAIN)
        std::perror("kelpo: waking the server");
}

// Drained first, then re-armed: a Wake between the two finds pending_ still set and
// writes nothing, which is right, since the caller looks at what it woke for next. The
// other order let a drain swallow the one write of a Wake, leaving pending_ set with
// nothing to read, so that no later Wake ever woke the server again.
void Waker::Clear() {
    uint64_t value;
    while (read(static_cast<int>(read_), &value, sizeof value) > 0) {
    }
    pending_.store(false);
}

}  // namespace kelpo::net
