// client_session.h - one connected client of kelpo serve: its protocol state (no bus,
// BCM, raw or control mode), its bounded output, the frame it waits to send, its cyclic
// sends and subscriptions. Sessions live on the server's thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "formats/socketcand_text.h"
#include "host/sockets.h"
#include "serve/bus_port.h"

namespace kelpo::serve {

using Clock = std::chrono::steady_clock;

// What is waiting to go to a client, all of it counted against the limit: a frame
// that does not fit is dropped and counted; replies and the server's messages always
// go, and a client whose output they took past the limit is read no further until it
// has taken its output (see ClientSession::Reading).
class OutputQueue {
public:
    explicit OutputQueue(size_t limit) : limit_(limit) {}
    // A received frame's message; false when it was dropped.
    bool AddFrame(const std::string &message);
    // A reply to a command ("< ok >", "< echo >"), sent bare: python-can's socketcand
    // client compares the whole of one read with "< hi >" and "< ok >".
    void AddReply(const char *message);
    // A message of the server's own ("< error ... >", "< stat ... >").
    void AddMessage(const std::string &message);
    // Tells of dropped frames once there is room again.
    void ReportDrops();
    // Drops what has not begun to go, keeping the rest of a message partly sent, so
    // that what follows starts at a message boundary; returns the frames dropped.
    uint64_t CutAfterCurrentMessage();
    // Frame messages not yet wholly sent.
    uint64_t FramesUnsent() const;
    // Drops everything waiting (nothing more can go); returns the frames dropped.
    uint64_t DiscardAll();

    const char *Data() const { return data_.data() + sent_; }
    size_t Size() const { return data_.size() - sent_; }
    bool OverLimit() const { return Size() > limit_; }
    void Consumed(size_t bytes);
    // Bytes appended and sent since the start, to mark a place in the output.
    uint64_t Appended() const { return gone_ + data_.size(); }
    uint64_t Gone() const { return gone_ + sent_; }

    uint64_t dropped = 0;

private:
    std::string data_;  // from a message boundary
    size_t sent_ = 0;
    uint64_t gone_ = 0;  // bytes sent and erased from data_
    size_t limit_;
    uint64_t unreported_ = 0;
};

enum class Mode { NoBus, Bcm, Raw, Control };

class ClientSession;

// How long a frame may wait for room before it is dropped (and the client told).
constexpr auto kHoldLimit = std::chrono::milliseconds(1000);
// A client that has opened no bus this long after it connected is ended, so that idle
// connections cannot use up the server's descriptors.
constexpr auto kOpenTime = std::chrono::seconds(10);
// A client whose output stays over its limit this long (it reads nothing) is ended.
constexpr auto kOverLimitTime = std::chrono::seconds(10);
// An ending client's output has this long to go before the connection is closed.
constexpr auto kEndingTime = std::chrono::seconds(2);
// Cyclic sends and subscriptions a client may have at once.
constexpr size_t kMaxCyclic = 256, kMaxSubscriptions = 1024;

// What a session asks of the server.
class SessionHost {
public:
    virtual ~SessionHost() = default;
    virtual BusPort *FindBus(const std::string &name) = 0;
    virtual std::string BusNames() = 0;
    // Queues a frame the client sent on its bus: RC_OK (and shown to the bus's other
    // clients), RC_TX_FULL, or a failure. A frame that waits its turn (inTurn) meets
    // RC_TX_FULL without a try while clients ahead of this one wait for room on the bus.
    virtual int32_t SendFrame(ClientSession &from, const Frame &frame, bool inTurn) = 0;
    // The client holds a frame for want of room: it joins the end of its bus's clients
    // waiting for room (where it stays when it waits already) and the bus waits for room.
    virtual void WaitForRoom(ClientSession &session) = 0;
    // The client holds no frame any more: it waits no longer.
    virtual void StopWaitingForRoom(ClientSession &session) = 0;
};

class ClientSession {
public:
    ClientSession(net::SocketId socket, const net::Endpoint &peer, size_t outputLimit, Clock::time_point now);

    net::SocketId Socket() const { return socket_; }
    const std::string &Peer() const { return peer_; }
    BusPort *Bus() const { return bus_; }
    Mode CurrentMode() const { return mode_; }

    // Bytes from the client.
    void Feed(const char *data, size_t size) { input_.Feed(data, size); }
    // Handles the buffered messages until none is whole, a frame must wait for room,
    // the output is over its limit, or the session must end.
    void Process(SessionHost &host, Clock::time_point now);
    // The client shut down its sending side: what it sent is handled (held frames
    // included), its replies go, then the session ends. No more frames go to it.
    void EndOfInput(SessionHost &host, Clock::time_point now);
    // Whether a frame waits for room in the transmit buffer, and tries it again.
    bool Holding() const { return holding_; }
    void RetryHeld(SessionHost &host, Clock::time_point now);

    // A frame of its bus (received by the logger, or sent by another client); the
    // message is its text, made once for every client.
    void Deliver(const Frame &frame, const std::string &message, Clock::time_point now);
    // Sends "< error TEXT >".
    void SendError(const std::string &text);
    // The bus's logger went ("< error bus B: logger L gone >", once) or came back: frames
    // the client sent meanwhile were dropped, and it is told how many at its next echo or
    // at the return.
    void TellGone();
    void LoggerCameBack();
    // Sends "< error TEXT >" and ends the session once its output has gone.
    void EndWithError(const std::string &text);

    // The earliest moment RunTimers has work; time_point::max() for none.
    Clock::time_point NextDeadline() const;
    void RunTimers(SessionHost &host, Clock::time_point now);

    // How much of the output may go now: after "< ok >" the rest waits a moment (see
    // the .cpp), and FlushAfter tells until when.
    size_t Flushable(Clock::time_point now) const;
    Clock::time_point FlushAfter() const { return flushAfter_; }
    // The session is over once its output has gone (or at EndingDeadline).
    bool Ending() const { return ending_; }
    bool InputEnded() const { return inputEnded_; }
    // What the client was told when the server ended it; empty when it left.
    const std::string &EndReason() const { return endReason_; }
    Clock::time_point EndingDeadline() const { return endingSince_ + kEndingTime; }
    // The client may send more (its input is read) only while no frame waits for room
    // and its output is within its limit.
    bool Reading() const { return !holding_ && !ending_ && !inputEnded_ && !output.OverLimit(); }
    // Frames wholly written to the client's socket.
    uint64_t FramesWritten() const { return framesOut - output.FramesUnsent(); }
    // Before the server ends: what has not begun to go is dropped, the text told last.
    void EndAtBoundary(const std::string &text);
    // A write to the client failed: its output is dropped from here on, while what it
    // sent before is still read and handled (a reset arrives after its last bytes).
    void OutputFailed() { outputBroken_ = true; }
    bool OutputBroken() const { return outputBroken_; }
    void DiscardOutput() { framesOut -= output.DiscardAll(); }

    OutputQueue output;
    uint64_t framesIn = 0;     // sent by the client and queued
    uint64_t goneDropped = 0;  // sent by the client while its bus's logger was gone
    uint64_t framesOut = 0;    // frames put in its output

private:
    struct Cyclic {
        Frame frame;
        Clock::duration interval;
        Clock::time_point next;
    };
    struct Subscription {
        Clock::duration throttle;
        Clock::time_point nextAllowed;
        std::string pending;  // the latest frame held back by the throttle
    };
    static uint32_t Key(const Frame &frame) { return frame.identifier | (frame.extended ? 0x80000000u : 0); }

    void Handle(SessionHost &host, const std::string &message, Clock::time_point now);
    // One handler per mode; the commands of every mode (echo, settings, unsupported
    // ones) are answered before.
    void HandleCommand(SessionHost &host, const Command &command, Clock::time_point now);
    void HandleNoBus(SessionHost &host, const Command &command, Clock::time_point now);
    void HandleRaw(SessionHost &host, const Command &command, Clock::time_point now);
    void HandleBcm(SessionHost &host, const Command &command, Clock::time_point now);
    void HandleControl(const Command &command, Clock::time_point now);
    bool HandleModeSwitch(const Command &command, Clock::time_point now);
    void Send(SessionHost &host, const Frame &frame, Clock::time_point now);
    void SwitchMode(Mode mode, Clock::time_point now);
    void EndQuietly();
    // Whether a frame the logger did not take is one for a gone logger (counted).
    bool DroppedForGone(int32_t result);
    void ReportGoneDrops();

    net::SocketId socket_;
    std::string peer_;
    MessageSplitter input_;
    Mode mode_ = Mode::NoBus;
    BusPort *bus_ = nullptr;
    bool ending_ = false;
    bool inputEnded_ = false;
    bool outputBroken_ = false;
    bool toldGone_ = false;
    uint64_t goneUnreported_ = 0;
    std::string endReason_;
    bool holding_ = false;
    Clock::time_point connectedAt_;
    Clock::time_point endingSince_;
    Clock::time_point overSince_ = Clock::time_point::max();
    Frame held_;
    Clock::time_point heldSince_;
    Clock::time_point flushAfter_;
    uint64_t replyEnd_ = 0;  // where in the output the last "< ok >" ends
    std::map<uint32_t, Cyclic> cyclic_;
    std::map<uint32_t, Subscription> subscriptions_;
    Clock::duration statisticsEvery_{};
    Clock::time_point nextStatistics_ = Clock::time_point::max();
};

}  // namespace kelpo::serve
