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

// The server's text made safe for a terminal: control characters and bytes above
// 0x7E as \xNN.
std::string Printable(const std::string &text);

class RemoteBus {
public:
    using Clock = std::chrono::steady_clock;

    // Connects to HOST[:PORT] and opens the bus in raw mode; throws ToolFailure with the
    // server's answer when it cannot. Every wait is bounded, and Ctrl-C ends it.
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

    // Sends a frame on the bus (the server queues it for its logger); what the server
    // sends meanwhile is read and its frames passed over, so that a sender never stalls
    // the server. False when Ctrl-C came first (the frame was not sent); throws when
    // the server took nothing for 5 s.
    bool Send(const Frame &frame);

    // What the server took of the frames sent, as Finish confirmed it.
    struct Outcome {
        bool confirmed = false;  // the server answered the echo: everything sent was handled
        uint64_t refused = 0;    // frames it said it could not queue
        double seconds = 0;      // from the first frame sent to the confirmation
    };
    // Ends the sending: sends an echo, shuts down the sending side and reads (passing
    // over frames) until the echo comes back, for at most 5 s (2 s after Ctrl-C).
    Outcome Finish();

    // The server said that the bus's logger has gone (and not yet that it is back).
    bool Gone() const { return gone_; }
    // It said so at least once: a capture of the bus has a gap.
    bool WentAway() const { return wentAway_; }
    // Frame messages from the server that could not be read (said once on standard
    // error when the first came).
    uint64_t Unreadable() const { return unreadable_; }

private:
    void Expect(const char *reply, const std::string &what);
    std::string NextMessage(Clock::time_point deadline);
    bool Write(const std::string &text);
    void ReadAvailable();
    void PassOver();
    void Heard(const std::string &message);

    net::SocketId socket_ = net::kNoSocket;
    serve::MessageSplitter input_;
    std::string name_;
    uint8_t port_ = 1;
    uint64_t refused_ = 0, unreadable_ = 0;
    bool echoed_ = false, gone_ = false, wentAway_ = false, sentAny_ = false;
    bool cut_ = false;  // Ctrl-C came with a message half written that the server did not take
    Clock::time_point firstSent_;
};

// "sent 100 frames, the server took 100 in 0.52 s: 192.3 frames/s", with the frames it
// refused, or that it did not confirm.
std::string TakenText(uint64_t sent, const RemoteBus::Outcome &outcome);

// A remote sender's exit status: 128 + signal after Ctrl-C, 4 when the bus's logger
// went away, 1 when the server refused frames or confirmed nothing, else 0.
int RemoteStatus(const RemoteBus &bus, const RemoteBus::Outcome &outcome);

}  // namespace kelpo
