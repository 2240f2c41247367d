// remote_bus.h - the tool as a socketcand client: one bus of a server (kelpo serve or
// any other socketcand server) opened in raw mode, so that dump, send, gen, replay and
// stat work on a served logger as they do on one of this machine.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "formats/received_frames.h"
#include "formats/socketcand_text.h"
#include "host/sockets.h"

namespace kelpo {

// A stamp of the server's (microseconds since 1970) as the date and time fields the
// human view shows, in local time with microseconds.
DeviceTime ServerTime(int64_t stampUs);

class RemoteBus {
public:
    using Clock = std::chrono::steady_clock;

    // Connects to HOST[:PORT] and opens the bus in raw mode; throws ToolFailure with the
    // server's answer when it cannot. Ctrl-C ends its waits from here on.
    RemoteBus(const std::string &remote, const std::string &bus);
    ~RemoteBus();
    RemoteBus(const RemoteBus &) = delete;
    RemoteBus &operator=(const RemoteBus &) = delete;

    // "bus 12345678-1 at 127.0.0.1:29536" as messages name it.
    const std::string &Name() const { return name_; }
    // The port a bus of kelpo serve names (its "-1" or "-2"), else 1.
    uint8_t Port() const { return port_; }

    // The next received frame read already, stamped with the server's time; false when
    // none is. The server's error messages met on the way go to standard error.
    bool Take(Received &received);
    enum class Waited { Data, Timeout, Interrupted };
    // Blocks until more of the server's messages came, the deadline passed
    // (time_point::max(): no limit) or Ctrl-C came; fails when the server ended the
    // connection.
    Waited Wait(Clock::time_point deadline);

    // Sends a frame on the bus (the server queues it for its logger).
    void Send(const Frame &frame);
    // Waits until the server has handled everything sent so far (an echo's round
    // trip); returns the errors it sent meanwhile (a frame it could not queue).
    uint64_t Settle();

private:
    void Expect(const char *reply, const std::string &what);
    std::string NextMessage(Clock::time_point deadline);
    void Write(const std::string &text);

    net::SocketId socket_ = net::kNoSocket;
    serve::MessageSplitter input_;
    std::string name_;
    uint8_t port_ = 1;
    uint64_t errors_ = 0;
    bool echoed_ = false;
};

}  // namespace kelpo
