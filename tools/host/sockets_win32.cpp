// sockets_win32.cpp - the sockets of sockets.h on Windows: Winsock 2, WSAPoll, and a
// connected pair of loopback sockets as the Waker (WSAPoll waits on sockets only).
#include "host/sockets.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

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

std::string ErrorText(int error) {
    char text[256] = {};
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(error), 0, text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == '.')) text[--n] = '\0';
    return (n > 0 ? std::string(text) + ", " : std::string()) + "Winsock error " + std::to_string(error);
}

std::string LastError() {
    return ErrorText(WSAGetLastError());
}

SOCKET Raw(SocketId socket) {
    return static_cast<SOCKET>(socket);
}

bool SetNonBlocking(SOCKET socket) {
    u_long on = 1;
    return ioctlsocket(socket, FIONBIO, &on) == 0;
}

}  // namespace

void Start() {
    static std::once_flag once;
    static int error = 0;
    std::call_once(once, [] {
        WSADATA data;
        error = WSAStartup(MAKEWORD(2, 2), &data);
    });
    if (error != 0) throw ToolFailure("starting Winsock: " + ErrorText(error));
}

SocketId Listen(const Endpoint &at, std::string &why) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        why = LastError();
        return kNoSocket;
    }
    // No other program may take the port while the server holds it.
    BOOL on = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&on), sizeof on);
    sockaddr_in address = ToSockaddr(at);
    if (bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(s, 64) != 0 ||
        !SetNonBlocking(s)) {
        why = LastError();
        closesocket(s);
        return kNoSocket;
    }
    return static_cast<SocketId>(s);
}

Endpoint LocalEndpoint(SocketId socket) {
    sockaddr_in address{};
    int length = sizeof address;
    getsockname(Raw(socket), reinterpret_cast<sockaddr *>(&address), &length);
    return {ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
}

SocketId Accept(SocketId listener, Endpoint &peer, Io &result, std::string &why) {
    sockaddr_in address{};
    int length = sizeof address;
    SOCKET s = accept(Raw(listener), reinterpret_cast<sockaddr *>(&address), &length);
    if (s == INVALID_SOCKET) {
        const int error = WSAGetLastError();
        result = error == WSAEWOULDBLOCK || error == WSAECONNRESET || error == WSAEINTR ? Io::WouldBlock
                 : error == WSAEMFILE || error == WSAENOBUFS                            ? Io::NoDescriptors
                                                                                        : Io::Failed;
        why = ErrorText(error);
        return kNoSocket;
    }
    if (!SetNonBlocking(s)) {
        why = LastError();
        closesocket(s);
        result = Io::Failed;
        return kNoSocket;
    }
    BOOL on = TRUE;
    const int buffer = kClientSendBuffer, input = kClientReceiveBuffer;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on), sizeof on);
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char *>(&buffer), sizeof buffer);
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&input), sizeof input);
    peer = {ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
    result = Io::Done;
    return static_cast<SocketId>(s);
}

size_t Receive(SocketId socket, char *data, size_t size, Io &result, std::string &why) {
    int n = recv(Raw(socket), data, static_cast<int>(size > 1 << 30 ? 1 << 30 : size), 0);
    if (n > 0) {
        result = Io::Done;
        return static_cast<size_t>(n);
    }
    if (n == 0) {
        result = Io::Closed;
        return 0;
    }
    const int error = WSAGetLastError();
    result = error == WSAEWOULDBLOCK                              ? Io::WouldBlock
             : error == WSAECONNRESET || error == WSAECONNABORTED ? Io::Closed
                                                                  : Io::Failed;
    why = ErrorText(error);
    return 0;
}

size_t Send(SocketId socket, const char *data, size_t size, Io &result, std::string &why) {
    int n = send(Raw(socket), data, static_cast<int>(size > 1 << 30 ? 1 << 30 : size), 0);
    if (n >= 0) {
        result = Io::Done;
        return static_cast<size_t>(n);
    }
    const int error = WSAGetLastError();
    result = error == WSAEWOULDBLOCK                              ? Io::WouldBlock
             : error == WSAECONNRESET || error == WSAECONNABORTED ? Io::Closed
                                                                  : Io::Failed;
    why = ErrorText(error);
    return 0;
}

void Close(SocketId socket) {
    if (socket != kNoSocket) closesocket(Raw(socket));
}

SocketId Connect(const std::string &host, uint16_t port, std::string &why) {
    Start();
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const std::string service = std::to_string(port);
    int error = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (error != 0) {
        why = ErrorText(error);
        return kNoSocket;
    }
    SOCKET s = INVALID_SOCKET;
    why = "no address";
    for (addrinfo *a = found; a != nullptr; a = a->ai_next) {
        s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (s == INVALID_SOCKET) {
            why = LastError();
            continue;
        }
        if (connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0) break;
        why = LastError();
        closesocket(s);
        s = INVALID_SOCKET;
    }
    freeaddrinfo(found);
    if (s == INVALID_SOCKET) return kNoSocket;
    BOOL on = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on), sizeof on);
    return static_cast<SocketId>(s);
}

SocketId ConnectWithin(const std::string &host, uint16_t port, std::chrono::steady_clock::time_point deadline,
                       SocketId cancel, std::string &why) {
    Start();
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const std::string service = std::to_string(port);
    int error = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (error != 0) {
        why = ErrorText(error);
        return kNoSocket;
    }
    SOCKET s = INVALID_SOCKET;
    why = "no address";
    for (addrinfo *a = found; a != nullptr && s == INVALID_SOCKET; a = a->ai_next) {
        s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (s == INVALID_SOCKET) {
            why = LastError();
            continue;
        }
        const int buffer = kClientReceiveBuffer;
        setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char *>(&buffer), sizeof buffer);
        if (!SetNonBlocking(s) ||
            (connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0 && WSAGetLastError() != WSAEWOULDBLOCK)) {
            why = LastError();
            closesocket(s);
            s = INVALID_SOCKET;
            continue;
        }
        std::vector<PollEntry> entries(cancel != kNoSocket ? 2 : 1);
        entries[0].socket = static_cast<SocketId>(s);
        entries[0].write = true;
        if (cancel != kNoSocket) {
            entries[1].socket = cancel;
            entries[1].read = true;
        }
        const auto left = std::max(std::chrono::steady_clock::duration(0), deadline - std::chrono::steady_clock::now());
        int failure = 0;
        int length = sizeof failure;
        bool stop = false;
        if (!Poll(entries, left, why)) {
            failure = WSAGetLastError();
        } else if (cancel != kNoSocket && entries[1].readable) {
            why = "interrupted";
            stop = true;
        } else if (!entries[0].writable) {
            failure = WSAETIMEDOUT;
        } else if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&failure), &length) != 0) {
            failure = WSAGetLastError();
        }
        if (failure != 0) why = ErrorText(failure);
        if (failure != 0 || stop) {
            closesocket(s);
            s = INVALID_SOCKET;
        }
        if (stop) break;
    }
    freeaddrinfo(found);
    if (s == INVALID_SOCKET) return kNoSocket;
    BOOL on = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on), sizeof on);
    return static_cast<SocketId>(s);
}

void ShutdownSending(SocketId socket) {
    shutdown(Raw(socket), SD_SEND);
}

bool WaitReadable(SocketId socket, int timeoutMs) {
    WSAPOLLFD wait{Raw(socket), POLLRDNORM, 0};
    return WSAPoll(&wait, 1, timeoutMs) != 0;  // a failure: the read that follows reports it
}

SocketId OpenBroadcast(const Endpoint &from, std::string &why) {
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) {
        why = LastError();
        return kNoSocket;
    }
    BOOL on = TRUE;
    sockaddr_in address = ToSockaddr({from.address, 0});
    if (setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char *>(&on), sizeof on) != 0 ||
        bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || !SetNonBlocking(s)) {
        why = LastError();
        closesocket(s);
        return kNoSocket;
    }
    return static_cast<SocketId>(s);
}

bool SendDatagram(SocketId socket, const Endpoint &to, const std::string &data, std::string &why) {
    sockaddr_in address = ToSockaddr(to);
    if (sendto(Raw(socket), data.data(), static_cast<int>(data.size()), 0, reinterpret_cast<sockaddr *>(&address),
               sizeof address) == static_cast<int>(data.size())) {
        return true;
    }
    why = LastError();
    return false;
}

std::string HostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return "kelpo";
    return name;
}

bool Poll(std::vector<PollEntry> &entries, std::chrono::nanoseconds timeout, std::string &why) {
    std::vector<WSAPOLLFD> waits(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        waits[i].fd = Raw(entries[i].socket);
        waits[i].events = static_cast<SHORT>((entries[i].read ? POLLRDNORM : 0) | (entries[i].write ? POLLWRNORM : 0));
        waits[i].revents = 0;
    }
    // WSAPoll counts milliseconds; rounded up, so that a deadline is never woken for early.
    const INT ms = timeout.count() < 0
                       ? -1
                       : static_cast<INT>(std::min<int64_t>((timeout.count() + 999999) / 1000000, 0x7FFFFFFF));
    if (WSAPoll(waits.data(), static_cast<ULONG>(waits.size()), ms) == SOCKET_ERROR) {
        why = LastError();
        return false;
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        const SHORT got = waits[i].revents;
        const bool broken = (got & (POLLERR | POLLHUP | POLLNVAL)) != 0;
        entries[i].readable = (got & POLLRDNORM) != 0 || broken;
        entries[i].writable = (got & POLLWRNORM) != 0 || broken;
    }
    return true;
}

Waker::Waker() {
    Start();
    // A connected pair of loopback TCP sockets: WSAPoll sees their bytes arrive under
    // every Winsock, Wine's included, as it sees a client's.
    std::string why;
    SocketId listener = Listen({0x7F000001, 0}, why);
    if (listener != kNoSocket) {
        write_ = Connect("127.0.0.1", LocalEndpoint(listener).port, why);
        if (write_ != kNoSocket && WaitReadable(listener, 5000)) {
            Endpoint peer;
            Io result;
            read_ = Accept(listener, peer, result, why);
        }
        Close(listener);
    }
    if (read_ == kNoSocket || !SetNonBlocking(Raw(write_))) {
        if (why.empty()) why = LastError();
        Close(write_);
        throw ToolFailure("making a socket to wake the server: " + why);
    }
}

Waker::~Waker() {
    Close(read_);
    Close(write_);
}

void Waker::Wake() {
    if (pending_.exchange(true)) return;
    const char one = 1;
    // A full connection is readable all the same.
    if (send(Raw(write_), &one, 1, 0) != 1 && WSAGetLastError() != WSAEWOULDBLOCK) {
        std::fprintf(stderr, "kelpo: waking the server: %s\n", LastError().c_str());
    }
}

// Drained first, then re-armed (see the POSIX version: the other order can lose every
// later wake).
void Waker::Clear() {
    char buffer[64];
    while (recv(Raw(read_), buffer, sizeof buffer, 0) > 0) {
    }
    pending_.store(false);
}

}  // namespace kelpo::net
