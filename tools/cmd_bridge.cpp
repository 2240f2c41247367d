// cmd_bridge.cpp - "kelpo bridge": ports of one logger as SocketCAN interfaces (Linux).
// Each bridged port has two threads: one waits in the library for frames the logger
// received and writes them to the interface's raw socket, the other waits in poll for
// frames other programs sent on the interface and queues them for the logger. The main
// thread waits for signals, the kernel's device events (an unplugged logger) and the
// workers' reports, and keeps the status line. Nothing wakes while no frame moves.
#include "commands.h"

namespace kelpo {

const char kBridgeHelp[] =
    "usage: kelpo bridge [-d DEVICE] [-q] [--reconnect] PORT=INTERFACE [PORT=INTERFACE]\n"
    "\n"
    "Attaches ports of one logger to SocketCAN interfaces (Linux only), so that\n"
    "candump, cansend, Wireshark, python-can and every other SocketCAN program see\n"
    "them: each frame the logger receives on the port is sent on the interface, and\n"
    "each frame another program sends on the interface is queued for the logger to\n"
    "send on the port. Make a virtual interface for each port first:\n"
    "  ip link add dev vcan0 type vcan && ip link set up vcan0\n"
    "On a terminal a status line per port shows frames per second each way, frames\n"
    "lost because the logger's receive buffer was full, and frames dropped because\n"
    "the port's transmit buffer stayed full for a second or the interface refused\n"
    "them. Ctrl-C or SIGTERM ends the bridge with a summary (exit status 0). An\n"
    "unplugged logger ends it with exit status 1, unless --reconnect is given.\n"
    "\n"
    "  -d, --device DEVICE   list position or serial number (see kelpo info --help)\n"
    "  -q, --quiet           no start line and no status line\n"
    "  --reconnect           when the logger is unplugged, wait for it to come back\n"
    "                        (rescanning every second) and carry on\n"
    "\n"
    "examples:\n"
    "  kelpo bridge 1=vcan0 2=vcan1\n"
    "  kelpo bridge -d 12345678 --reconnect 2=vcan0\n"
    "  kelpo --sim bridge 1=vcan0 2=vcan1      (the simulated ports share one bus)\n";

}  // namespace kelpo

#ifndef __linux__

#include "tool_errors.h"

namespace kelpo {
int RunBridge(Session &, ArgReader &) {
    throw ToolFailure("kelpo bridge is Linux-only: it attaches ports to SocketCAN interfaces, which only Linux has");
}
}  // namespace kelpo

#else

#include <fcntl.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "socketcan_frame.h"
#include "tool_errors.h"
#include "tool_platform.h"

namespace kelpo {

namespace {

using Clock = std::chrono::steady_clock;

// A frame from an interface waits this long for room in the port's transmit buffer.
constexpr auto kQueueTimeout = std::chrono::milliseconds(1000);
// The library's writer moves up to 60 frames out of a transmit buffer per turn, a turn
// a millisecond at most, and tells nobody when it has: a full buffer is tried again
// after one turn.
constexpr int kWriterTurnMs = 1;
// A frame for an interface whose send buffer stays full is dropped after this long.
constexpr int kSendTimeoutMs = 100;
constexpr int kRescanMs = 1000;
constexpr int kStatusMs = 1000;
constexpr int kSocketBuffer = 1 << 20;

std::string Errno(int error) { return std::strerror(error); }

void CloseFd(int &fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

struct Mapping {
    uint8_t port;
    std::string interface;
};

std::vector<Mapping> ParseMappings(const ArgReader &args, const std::vector<std::string> &words) {
    if (words.empty()) args.Fail("needs at least one PORT=INTERFACE, as in: bridge 1=vcan0 2=vcan1");
    if (words.size() > 2) args.Fail("a logger has two ports: give one or two PORT=INTERFACE");
    std::vector<Mapping> mappings;
    for (const std::string &word : words) {
        size_t equals = word.find('=');
        if (equals == std::string::npos) args.Fail("bad '" + word + "' (PORT=INTERFACE, as in 1=vcan0)");
        const std::string port = word.substr(0, equals), name = word.substr(equals + 1);
        if (port != "1" && port != "2") args.Fail("bad port '" + port + "' in '" + word + "' (1 or 2)");
        if (name.empty() || name.size() >= IFNAMSIZ || name.find_first_of("/ \t") != std::string::npos) {
            args.Fail("bad interface name '" + name + "' in '" + word + "'");
        }
        Mapping mapping{static_cast<uint8_t>(port[0] - '0'), name};
        for (const Mapping &other : mappings) {
            if (other.port == mapping.port) args.Fail("port " + port + " is named twice; give each port once");
            if (other.interface == mapping.interface) {
                args.Fail(name + " is named for both ports, which would send frames round between them; "
                                 "give each port its own interface");
            }
        }
        mappings.push_back(mapping);
    }
    return mappings;
}

// The interface must exist, be a CAN interface and be up. Returns its index.
int CheckInterface(const std::string &name) {
    const std::string create = "ip link add dev " + name + " type vcan && ip link set up " + name;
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
                          "ip link add dev vcan0 type vcan && ip link set up vcan0)");
    }
    if (!(request.ifr_flags & IFF_UP)) throw ToolFailure(name + " is down: bring it up with: ip link set up " + name);
    return static_cast<int>(index);
}

// A raw CAN socket bound to the interface. It does not receive its own frames (the
// default, kept), so what the bridge sends never comes back to it.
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

// The kernel's device events, to hear of unplugged and plugged loggers without
// asking; -1 where they cannot be had (the bridge then learns of an unplug only from
// failed writes).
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

// Reads every waiting device event; true when one of them has this subsystem and
// action. An unplugged logger's HID device is removed after its hidraw node, so by
// its "hid" remove event a rescan no longer lists the logger.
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

// What one bridged port counts; written by its threads, read by the main thread.
struct PortCounts {
    std::atomic<uint64_t> toInterface{0}, fromInterface{0}, dropped{0};
};

struct BridgedPort {
    Mapping mapping;
    int socket = -1;
    uint32_t kernelDrops = 0;  // the socket's overflow count last seen (its thread's)
    uint64_t lostBefore = 0;   // lost frames of earlier opens of the logger
    PortCounts counts;
    std::thread receiver, sender;
};

class StatusLines {
public:
    explicit StatusLines(bool shown) : shown_(shown) {}
    bool Shown() const { return shown_; }

    void Draw(const std::vector<std::string> &lines) {
        if (!shown_) return;
        std::string text = "\r";
        if (drawn_ > 1) text += "\033[" + std::to_string(drawn_ - 1) + "A";
        for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i] + "\033[K";
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
        drawn_ = lines.size();
    }

    void Clear() {
        if (drawn_ == 0) return;
        std::string text = "\r";
        if (drawn_ > 1) text += "\033[" + std::to_string(drawn_ - 1) + "A";
        std::fputs((text + "\033[J").c_str(), stderr);
        std::fflush(stderr);
        drawn_ = 0;
    }

private:
    bool shown_;
    size_t drawn_ = 0;
};

class Bridge {
public:
    Bridge(KelpoApi &api, std::vector<Mapping> mappings) : api_(api) {
        for (const Mapping &mapping : mappings) {
            ports_.push_back(std::make_unique<BridgedPort>());
            ports_.back()->mapping = mapping;
        }
    }
    ~Bridge() {
        Stop();
        for (auto &port : ports_) CloseFd(port->socket);
        CloseFd(wake_);
        CloseFd(stop_);
    }
    Bridge(const Bridge &) = delete;
    Bridge &operator=(const Bridge &) = delete;

    std::vector<std::unique_ptr<BridgedPort>> &Ports() { return ports_; }

    void Prepare() {
        for (auto &port : ports_) {
            int index = CheckInterface(port->mapping.interface);
            port->socket = OpenCanSocket(port->mapping.interface, index);
        }
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_ < 0 || stop_ < 0) throw ToolFailure("making the bridge's events: " + Errno(errno));
    }

    // Starts the port threads on a freshly opened slot.
    void Start(uint16_t slot) {
        slot_ = slot;
        uint64_t value;
        while (read(stop_, &value, sizeof value) > 0) {
        }
        stopping_.store(false);
        running_ = true;
        for (auto &port : ports_) {
            BridgedPort *p = port.get();
            const std::string number = std::to_string(p->mapping.port);
            p->receiver = std::thread([this, p] { Receive(*p); });
            p->sender = std::thread([this, p] { Send(*p); });
            // Named for top -H and the like: "kelpo-rx1" takes port 1's frames to its interface.
            pthread_setname_np(p->receiver.native_handle(), ("kelpo-rx" + number).c_str());
            pthread_setname_np(p->sender.native_handle(), ("kelpo-tx" + number).c_str());
        }
    }

    // Stops the port threads and closes the slot; the lost counts are kept first.
    void Stop() {
        if (!running_) return;
        const uint64_t one = 1;
        if (write(stop_, &one, sizeof one) < 0) std::perror("kelpo: stopping the bridge");
        for (auto &port : ports_) {
            if (port->sender.joinable()) port->sender.join();
        }
        // A receiver is either waiting in the library, which the close wakes, or sees
        // the flag before its next fetch: no fetch runs while the slot closes.
        {
            std::lock_guard<std::mutex> lock(fetchLock_);
            stopping_.store(true);
        }
        for (auto &port : ports_) port->lostBefore = LostCount(*port);
        api_.CloseDevice(slot_);
        for (auto &port : ports_) {
            if (port->receiver.joinable()) port->receiver.join();
        }
        running_ = false;
    }

    uint64_t LostCount(const BridgedPort &port) {
        uint32_t lost = 0;
        if (!running_ || api_.GetCANRxLostCount(slot_, port.mapping.port, &lost) != RC_OK) return port.lostBefore;
        return port.lostBefore + lost;
    }

    int WakeFd() const { return wake_; }

    // After a wake: the first failure a port thread reported, or empty.
    std::string Failure() {
        uint64_t value;
        while (read(wake_, &value, sizeof value) > 0) {
        }
        std::lock_guard<std::mutex> lock(reportLock_);
        return failure_;
    }
    // After a wake: whether a write to the logger failed since the last call.
    bool WriteFailed() { return writeFailed_.exchange(false); }

    // Frames that came from an interface while no logger was there: dropped.
    void DiscardWaiting() {
        for (auto &port : ports_) {
            can_frame frame;
            while (ReadFrame(*port, frame, MSG_DONTWAIT) > 0) port->counts.dropped.fetch_add(1);
        }
    }

private:
    void Report(const std::string &failure) {
        {
            std::lock_guard<std::mutex> lock(reportLock_);
            if (failure_.empty()) failure_ = failure;
        }
        Wake();
    }
    void Wake() {
        const uint64_t one = 1;
        if (write(wake_, &one, sizeof one) < 0) std::perror("kelpo: waking the bridge");
    }

    // Logger to interface.
    void Receive(BridgedPort &port) {
        const uint8_t number = port.mapping.port;
        for (;;) {
            int32_t result = api_.WaitCANRxMsg(slot_, number, KELPO_WAIT_FOREVER);
            if (result == RC_LINK_BASE + LINK_NOT_OPEN) return;  // closed
            if (result != RC_OK) {
                Report("waiting for frames of port " + std::to_string(number) + ": " + DescribeResult(api_, result));
                return;
            }
            for (;;) {
                Frame frame;
                uint8_t aux = 0, extended = 0, remote = 0;
                uint32_t stampMinute = 0, stampSecond = 0;
                {
                    std::lock_guard<std::mutex> lock(fetchLock_);
                    if (stopping_.load()) return;
                    result = api_.GetCANRxMsg(slot_, number, &aux, &extended, &frame.identifier, &remote,
                                              &frame.length, frame.data, &stampMinute, &stampSecond);
                }
                if (result == RC_RX_EMPTY) break;
                if (result != RC_OK) {
                    Report("fetching a frame of port " + std::to_string(number) + ": " + DescribeResult(api_, result));
                    return;
                }
                frame.extended = extended != 0;
                frame.remote = remote != 0;
                if (!WriteFrame(port, ToSocketCan(frame))) return;
            }
        }
    }

    // False after a failure that ends the bridge.
    bool WriteFrame(BridgedPort &port, const can_frame &frame) {
        for (;;) {
            if (write(port.socket, &frame, sizeof frame) == static_cast<ssize_t>(sizeof frame)) {
                port.counts.toInterface.fetch_add(1, std::memory_order_relaxed);
                return true;
            }
            const int error = errno;
            if (error == EINTR) continue;
            // Refused by a full queue, a send buffer that stayed full, or an interface
            // that was taken down: the frame is dropped.
            if (error == ENOBUFS || error == EAGAIN || error == ENETDOWN) {
                port.counts.dropped.fetch_add(1, std::memory_order_relaxed);
                return true;
            }
            Report("sending on " + port.mapping.interface + ": " + Errno(error) + InterfaceGoneHint(error));
            return false;
        }
    }

    static std::string InterfaceGoneHint(int error) {
        return error == ENODEV || error == ENXIO ? " (the interface was deleted)" : "";
    }

    // Reads one frame, counting what the kernel dropped for want of room. Returns the
    // bytes read, or -1 with errno set.
    ssize_t ReadFrame(BridgedPort &port, can_frame &frame, int flags) {
        char control[CMSG_SPACE(sizeof(uint32_t))];
        iovec part{&frame, sizeof frame};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t length = recvmsg(port.socket, &message, flags);
        if (length <= 0) return length;
        for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
                uint32_t drops;
                std::memcpy(&drops, CMSG_DATA(c), sizeof drops);
                port.counts.dropped.fetch_add(drops - port.kernelDrops, std::memory_order_relaxed);
                port.kernelDrops = drops;
            }
        }
        return length;
    }

    // Interface to logger.
    void Send(BridgedPort &port) {
        pollfd waits[2] = {{port.socket, POLLIN, 0}, {stop_, POLLIN, 0}};
        bool stalled = false;
        for (;;) {
            if (poll(waits, 2, -1) < 0 && errno != EINTR) {
                Report("waiting for frames on " + port.mapping.interface + ": " + Errno(errno));
                return;
            }
            if (waits[1].revents != 0) return;
            can_frame incoming;
            ssize_t length;
            // A bounded batch, so that a steady stream does not keep the stop unseen.
            for (int batch = 0; batch < 64 && (length = ReadFrame(port, incoming, MSG_DONTWAIT)) != 0; ++batch) {
                if (length < 0) {
                    const int error = errno;
                    if (error == EAGAIN || error == EINTR) break;
                    if (error == ENETDOWN) continue;  // taken down; it may come up again
                    Report("receiving on " + port.mapping.interface + ": " + Errno(error) + InterfaceGoneHint(error));
                    return;
                }
                Frame frame;
                if (length != static_cast<ssize_t>(sizeof incoming) || !FromSocketCan(incoming, frame)) continue;
                if (!Queue(port, frame, stalled)) return;
            }
        }
    }

    // Queues one frame, waiting a bounded time for room. False when the bridge stops.
    bool Queue(BridgedPort &port, const Frame &frame, bool &stalled) {
        const Clock::time_point deadline = Clock::now() + kQueueTimeout;
        for (;;) {
            int32_t result = api_.SetCANTxMsg(slot_, port.mapping.port, frame.extended ? 1 : 0, frame.identifier,
                                              frame.remote ? 1 : 0, frame.length, frame.data);
            if (result == RC_OK || result == RC_LINK_BASE + LINK_WRITE_FAILED) {
                // After a failed write the frame is queued if there was room; the main
                // thread finds out whether the logger is still there.
                if (result != RC_OK && !writeFailed_.exchange(true)) Wake();
                port.counts.fromInterface.fetch_add(1, std::memory_order_relaxed);
                stalled = false;
                return true;
            }
            if (result != RC_TX_FULL) {
                Report("queueing a frame from " + port.mapping.interface + " for port " +
                       std::to_string(port.mapping.port) + ": " + DescribeResult(api_, result));
                return false;
            }
            // Once a frame has waited in vain, the ones behind it get one try each
            // until the buffer takes frames again.
            if (stalled || Clock::now() >= deadline) {
                port.counts.dropped.fetch_add(1, std::memory_order_relaxed);
                stalled = true;
                return true;
            }
            pollfd stop = {stop_, POLLIN, 0};
            if (poll(&stop, 1, kWriterTurnMs) > 0) return false;
        }
    }

    KelpoApi &api_;
    std::vector<std::unique_ptr<BridgedPort>> ports_;
    uint16_t slot_ = 0;
    bool running_ = false;
    int wake_ = -1;  // port threads to the main thread
    int stop_ = -1;  // the main thread to the senders; stays readable until Start
    std::mutex fetchLock_;  // a receiver's fetch against the close
    std::atomic<bool> stopping_{false};
    std::mutex reportLock_;
    std::string failure_;  // guarded by reportLock_
    std::atomic<bool> writeFailed_{false};
};

std::string Count(uint64_t value) { return std::to_string(value); }

class BridgeRun {
public:
    BridgeRun(Session &session, Bridge &bridge, bool quiet, bool reconnect)
        : session_(session), api_(session.Api()), bridge_(bridge), quiet_(quiet), reconnect_(reconnect),
          status_(!quiet && StandardErrorIsTerminal()) {}
    ~BridgeRun() { CloseFd(events_); }

    int Run(const std::string &device) {
        events_ = OpenDeviceEvents();
        slot_ = OpenLogger(device);
        bridge_.Start(slot_);
        if (!quiet_) {
            std::string line = "bridge: " + LoggerName(logger_);
            for (auto &port : bridge_.Ports()) {
                line += (port == bridge_.Ports().front() ? " port " : ", port ") +
                        std::to_string(port->mapping.port) + " <-> " + port->mapping.interface;
            }
            std::fprintf(stderr, "%s (Ctrl-C ends it)\n", line.c_str());
        }
        for (;;) {
            if (Bridged()) break;  // a signal
            // Unplugged.
            bridge_.Stop();
            status_.Clear();
            if (!reconnect_) {
                Summary();
                throw ToolFailure(LoggerName(logger_) +
                                  " was unplugged (with --reconnect the bridge waits for it to come back)");
            }
            std::fprintf(stderr, "bridge: %s was unplugged; waiting for it to come back (rescanning every second)\n",
                         LoggerName(logger_).c_str());
            if (!AwaitLogger()) break;  // a signal
            bridge_.DiscardWaiting();
            bridge_.Start(slot_);
            std::fprintf(stderr, "bridge: %s is back\n", LoggerName(logger_).c_str());
        }
        bridge_.Stop();
        status_.Clear();
        Summary();
        ForgetInterrupt();  // a signal ends the bridge as it should: exit status 0
        return 0;
    }

private:
    uint16_t OpenLogger(const std::string &device) {
        if (api_.WaitCANRxMsg == nullptr || api_.GetCANRxLostCount == nullptr) {
            throw ToolFailure(api_.path +
                              " lacks KELPO_WaitCANRxMsg or KELPO_GetCANRxLostCount, which the bridge needs: "
                              "load a newer build of the library");
        }
        return session_.Open(device, &logger_);
    }

    // Carries frames until a signal (true) or until the logger is found unplugged
    // (false). Throws when a port fails.
    bool Bridged() {
        Clock::time_point nextStatus = Clock::now() + std::chrono::milliseconds(kStatusMs);
        std::vector<uint64_t> last = Totals();
        Clock::time_point lastTime = Clock::now();
        for (;;) {
            // Without device events events_ is -1, which poll passes over.
            pollfd waits[3] = {{InterruptFd(), POLLIN, 0}, {bridge_.WakeFd(), POLLIN, 0}, {events_, POLLIN, 0}};
            int timeout = -1;
            if (status_.Shown()) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextStatus - Clock::now()).count();
                timeout = static_cast<int>(left < 0 ? 0 : left);
            }
            if (poll(waits, 3, timeout) < 0 && errno != EINTR) {
                throw ToolFailure("waiting in the bridge: " + Errno(errno));
            }
            if (waits[0].revents & POLLIN) return true;
            bool check = false;
            if (waits[1].revents & POLLIN) {
                std::string failure = bridge_.Failure();
                if (!failure.empty()) {
                    bridge_.Stop();
                    status_.Clear();
                    Summary();
                    throw ToolFailure(failure);
                }
                check = bridge_.WriteFailed();
            }
            if (waits[2].revents & POLLIN) check = DeviceEvent(events_, "hid", "remove") || check;
            if (check && !LoggerThere()) return false;
            if (status_.Shown() && Clock::now() >= nextStatus) {
                Clock::time_point now = Clock::now();
                std::vector<uint64_t> totals = Totals();
                DrawStatus(last, totals, std::chrono::duration<double>(now - lastTime).count());
                last = totals;
                lastTime = now;
                nextStatus = now + std::chrono::milliseconds(kStatusMs);
            }
        }
    }

    // Whether the open logger is still plugged in: listed, and the listed one is the one
    // this slot holds (an open of it finds it in use), not one plugged in again since.
    // A logger that is there but does not answer is not taken for gone.
    bool LoggerThere() {
        if (api_.ScanDevice() != RC_OK) return true;  // cannot tell
        if (!Listed()) return false;
        uint16_t other = 0;
        if (api_.OpenDevice(&other, logger_.productId, logger_.serialNumber) != RC_OK) return true;
        api_.CloseDevice(other);
        return false;
    }

    bool Listed() {
        uint16_t productIds[256];
        uint32_t serialNumbers[256];
        uint8_t count = api_.ListDevice(productIds, serialNumbers);
        for (uint8_t i = 0; i < count; ++i) {
            if (productIds[i] == logger_.productId && serialNumbers[i] == logger_.serialNumber) return true;
        }
        return false;
    }

    // Rescans every second (and when a hidraw node appears) until the logger opens
    // again (true) or a signal comes (false).
    bool AwaitLogger() {
        for (;;) {
            if (api_.ScanDevice() == RC_OK && Listed()) {
                uint16_t slot = 0;
                if (api_.OpenDevice(&slot, logger_.productId, logger_.serialNumber) == RC_OK) {
                    slot_ = slot;
                    return true;
                }
            }
            pollfd waits[2] = {{InterruptFd(), POLLIN, 0}, {events_, POLLIN, 0}};
            if (poll(waits, 2, kRescanMs) < 0 && errno != EINTR) {
                throw ToolFailure("waiting for the logger: " + Errno(errno));
            }
            if (waits[0].revents & POLLIN) return false;
            if (waits[1].revents & POLLIN) DeviceEvent(events_, "hidraw", "add");
        }
    }

    // Per port: to the interface, from it, dropped.
    std::vector<uint64_t> Totals() {
        std::vector<uint64_t> totals;
        for (auto &port : bridge_.Ports()) {
            totals.push_back(port->counts.toInterface.load());
            totals.push_back(port->counts.fromInterface.load());
        }
        return totals;
    }

    void DrawStatus(const std::vector<uint64_t> &before, const std::vector<uint64_t> &now, double seconds) {
        std::vector<std::string> lines;
        size_t i = 0;
        for (auto &port : bridge_.Ports()) {
            const std::string &name = port->mapping.interface;
            char line[200];
            // Short enough for an 80-column terminal, where a wrapped line would spoil the redraw.
            std::snprintf(line, sizeof line, "port %u > %s %8.1f/s   %s > port %u %8.1f/s   lost %llu  dropped %llu",
                          port->mapping.port, name.c_str(), (now[i] - before[i]) / seconds, name.c_str(),
                          port->mapping.port, (now[i + 1] - before[i + 1]) / seconds,
                          static_cast<unsigned long long>(bridge_.LostCount(*port)),
                          static_cast<unsigned long long>(port->counts.dropped.load()));
            lines.push_back(line);
            i += 2;
        }
        status_.Draw(lines);
    }

    void Summary() {
        std::string line = "bridge:";
        for (auto &port : bridge_.Ports()) {
            const std::string &name = port->mapping.interface;
            line += std::string(port == bridge_.Ports().front() ? " " : "; ") + "port " +
                    std::to_string(port->mapping.port) + " <-> " + name + ": " +
                    Count(port->counts.toInterface.load()) + " frames to " + name + ", " +
                    Count(port->counts.fromInterface.load()) + " from " + name + ", " +
                    Count(bridge_.LostCount(*port)) + " lost, " + Count(port->counts.dropped.load()) + " dropped";
        }
        std::fprintf(stderr, "%s\n", line.c_str());
    }

    Session &session_;
    KelpoApi &api_;
    Bridge &bridge_;
    bool quiet_, reconnect_;
    StatusLines status_;
    int events_ = -1;
    uint16_t slot_ = 0;
    ListedLogger logger_;
};

}  // namespace

int RunBridge(Session &session, ArgReader &args) {
    std::string device;
    bool quiet = false, reconnect = false;
    std::vector<std::string> words;
    while (args.More()) {
        if (args.Value("-d", "--device", device)) continue;
        if (args.Flag("-q", "--quiet")) {
            quiet = true;
        } else if (args.Flag(nullptr, "--reconnect")) {
            reconnect = true;
        } else {
            words.push_back(args.Positional());
        }
    }
    Bridge bridge(session.Api(), ParseMappings(args, words));
    bridge.Prepare();
    BridgeRun run(session, bridge, quiet, reconnect);
    return run.Run(device);
}

}  // namespace kelpo

#endif
