// client_session.cpp - a client's commands, mode by mode, its cyclic sends,
// subscriptions and statistics, and its bounded output.
#include "serve/client_session.h"

#include <algorithm>
#include <cstdio>

namespace kelpo::serve {

namespace {

// After "< ok >" the next messages wait this long: python-can's socketcand client reads
// the reply with one read and compares the whole of it, so a frame that came in the
// same read would fail its open. Frames wait in the output meanwhile; none is lost.
constexpr auto kReplyGap = std::chrono::milliseconds(100);

std::string Hex(const Frame &frame) {
    char text[16];
    std::snprintf(text, sizeof text, frame.extended ? "%08X" : "%03X", static_cast<unsigned>(frame.identifier));
    return text;
}

Clock::duration Micros(uint64_t us) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(us));
}

}  // namespace

bool OutputQueue::AddFrame(const std::string &message) {
    if (Size() + message.size() + 1 > limit_) {
        ++dropped;
        ++unreported_;
        return false;
    }
    // A newline before each frame message: python-can's socketcand client drops the
    // character after the last whole message of each read, which is then this newline,
    // not the start of a message cut by the end of the read.
    data_ += '\n';
    data_ += message;
    return true;
}

void OutputQueue::AddReply(const char *message) {
    data_ += message;
}

void OutputQueue::AddMessage(const std::string &message) {
    data_ += '\n';  // as before a frame message, for python-can's client
    data_ += message;
}

void OutputQueue::ReportDrops() {
    if (unreported_ == 0 || Size() > limit_ / 2) return;
    std::string message;
    AppendErrorMessage(message, "dropped " + std::to_string(unreported_) + " frames: this client read too slowly (" +
                                    std::to_string(dropped) + " in all)");
    AddMessage(message);
    unreported_ = 0;
}

namespace {

bool IsFrameMessage(const std::string &data, size_t at) {
    return data.compare(at, 8, "< frame ") == 0 || data.compare(at, 6, "< rtr ") == 0;
}

// Frame messages that begin at or after from.
uint64_t CountFrames(const std::string &data, size_t from) {
    uint64_t count = 0;
    for (size_t at = data.find('<', from); at != std::string::npos; at = data.find('<', at + 1)) {
        if (IsFrameMessage(data, at)) ++count;
    }
    return count;
}

}  // namespace

// Messages hold no '<' or '>' but their own, so the last '>' before sent_ ends the last
// message wholly sent.
uint64_t OutputQueue::FramesUnsent() const {
    const size_t end = sent_ == 0 ? std::string::npos : data_.rfind('>', sent_ - 1);
    return CountFrames(data_, end == std::string::npos ? 0 : end + 1);
}

uint64_t OutputQueue::CutAfterCurrentMessage() {
    size_t keep = sent_;
    const size_t start = sent_ == 0 ? std::string::npos : data_.rfind('<', sent_ - 1);
    const size_t end = sent_ == 0 ? std::string::npos : data_.rfind('>', sent_ - 1);
    if (start != std::string::npos && (end == std::string::npos || end < start)) {
        const size_t close = data_.find('>', start);
        keep = close == std::string::npos ? data_.size() : close + 1;
    }
    const uint64_t cut = CountFrames(data_, keep);
    data_.resize(keep);
    dropped += cut;
    unreported_ = 0;
    return cut;
}

uint64_t OutputQueue::DiscardAll() {
    const uint64_t frames = FramesUnsent();
    dropped += frames;
    gone_ += data_.size();
    data_.clear();
    sent_ = 0;
    unreported_ = 0;
    return frames;
}

void OutputQueue::Consumed(size_t bytes) {
    sent_ += bytes;
    // What went is erased once it is most of the buffer, or once the buffer would hold
    // more than the limit: the buffer stays within about the limit (and its memory
    // within the next power of two above it).
    if (sent_ == data_.size() || (sent_ > (1u << 16) && (sent_ > data_.size() / 2 || data_.size() > limit_))) {
        // Erased up to the end of the last message wholly sent, so that data_ starts at
        // a message boundary.
        const size_t end = sent_ == data_.size() ? sent_ : data_.rfind('>', sent_ - 1) + 1;
        data_.erase(0, end);
        gone_ += end;
        sent_ -= end;
    }
}

size_t ClientSession::Flushable(Clock::time_point now) const {
    if (now >= flushAfter_) return output.Size();
    const uint64_t gone = output.Gone();
    return replyEnd_ > gone ? static_cast<size_t>(replyEnd_ - gone) : 0;
}

ClientSession::ClientSession(net::SocketId socket, const net::Endpoint &peer, size_t outputLimit, Clock::time_point now)
    : output(outputLimit), socket_(socket), peer_(net::FormatEndpoint(peer)), connectedAt_(now) {
    output.AddReply("< hi >");
}

void ClientSession::SendError(const std::string &text) {
    std::string message;
    AppendErrorMessage(message, text);
    output.AddMessage(message);
}

void ClientSession::EndWithError(const std::string &text) {
    SendError(text);
    EndQuietly();
    endReason_ = text;
}

void ClientSession::EndQuietly() {
    if (ending_) return;
    ending_ = true;
    endingSince_ = Clock::now();
}

void ClientSession::EndAtBoundary(const std::string &text) {
    framesOut -= output.CutAfterCurrentMessage();
    EndWithError(text);
}

void ClientSession::EndOfInput(SessionHost &host, Clock::time_point now) {
    inputEnded_ = true;
    Process(host, now);
}

void ClientSession::Process(SessionHost &host, Clock::time_point now) {
    std::string message;
    while (!holding_ && !ending_ && !output.OverLimit()) {
        switch (input_.Take(message)) {
        case MessageSplitter::Next::NeedMore:
            if (inputEnded_) EndQuietly();  // all it sent is handled
            return;
        case MessageSplitter::Next::Garbage: SendError("text outside a message (each message is < ... >)"); break;
        case MessageSplitter::Next::TooLong:
            EndWithError("message longer than " + std::to_string(kMaxMessage) + " bytes: closing the connection");
            return;
        case MessageSplitter::Next::Message: Handle(host, message, now); break;
        }
    }
}

void ClientSession::Handle(SessionHost &host, const std::string &message, Clock::time_point now) {
    Command command;
    std::string why;
    if (!ParseCommand(message, command, why)) {
        SendError(why);
        return;
    }
    HandleCommand(host, command, now);
}

void ClientSession::HandleCommand(SessionHost &host, const Command &command, Clock::time_point now) {
    switch (command.verb) {
    case Verb::Echo:
        // What was dropped for a gone logger comes before: the echo confirms it all.
        ReportGoneDrops();
        output.AddReply("< echo >");
        return;
    case Verb::BusSettings: SendError("the logger's settings cannot be changed through this server"); return;
    case Verb::Unsupported: SendError("'" + command.word + "' is not offered by this server"); return;
    default: break;
    }
    switch (mode_) {
    case Mode::NoBus: HandleNoBus(host, command, now); return;
    case Mode::Raw: HandleRaw(host, command, now); return;
    case Mode::Bcm: HandleBcm(host, command, now); return;
    case Mode::Control: HandleControl(command, now); return;
    }
}

void ClientSession::HandleNoBus(SessionHost &host, const Command &command, Clock::time_point now) {
    if (command.verb != Verb::Open) {
        SendError("open a bus first: < open BUS > (buses: " + host.BusNames() + ")");
        return;
    }
    bus_ = host.FindBus(command.bus);
    if (bus_ == nullptr) {
        EndWithError("could not open bus " + command.bus + " (buses: " + host.BusNames() + ")");
        return;
    }
    // A bus whose logger is gone is not told here: python-can's client would read the
    // notice with the next "< ok >". The first frame it sends is told instead.
    SwitchMode(Mode::Bcm, now);
}

// What every mode with a bus answers alike: a second open and the switches of mode.
bool ClientSession::HandleModeSwitch(const Command &command, Clock::time_point now) {
    switch (command.verb) {
    case Verb::Open: SendError("bus " + bus_->Name() + " is open already"); return true;
    case Verb::RawMode: SwitchMode(Mode::Raw, now); return true;
    case Verb::BcmMode: SwitchMode(Mode::Bcm, now); return true;
    case Verb::ControlMode: SwitchMode(Mode::Control, now); return true;
    default: return false;
    }
}

void ClientSession::HandleRaw(SessionHost &host, const Command &command, Clock::time_point now) {
    if (HandleModeSwitch(command, now)) return;
    if (command.verb == Verb::Send || command.verb == Verb::SendRtr) {
        Send(host, command.frame, now);
        return;
    }
    SendError("this command works in BCM mode (< bcmmode >)");
}

void ClientSession::HandleControl(const Command &command, Clock::time_point now) {
    if (HandleModeSwitch(command, now)) return;
    if (command.verb != Verb::Statistics) {
        SendError("this command works in BCM mode (< bcmmode >)");
        return;
    }
    statisticsEvery_ = std::chrono::milliseconds(command.statisticsMs);
    nextStatistics_ = command.statisticsMs == 0 ? Clock::time_point::max() : now + statisticsEvery_;
}

void ClientSession::HandleBcm(SessionHost &host, const Command &command, Clock::time_point now) {
    if (HandleModeSwitch(command, now)) return;
    const uint32_t key = Key(command.frame);
    switch (command.verb) {
    case Verb::Send:
    case Verb::SendRtr: Send(host, command.frame, now); return;
    case Verb::Add:
        if (cyclic_.size() >= kMaxCyclic && cyclic_.count(key) == 0) {
            SendError("at most " + std::to_string(kMaxCyclic) + " cyclic sends at once");
            return;
        }
        cyclic_[key] = {command.frame, Micros(command.intervalUs), now + Micros(command.intervalUs)};
        // The first goes at once. Cyclic frames keep their time: they go out of turn, and
        // one that finds no room is skipped.
        if (host.SendFrame(*this, command.frame, false) == RC_OK) ++framesIn;
        return;
    case Verb::Update: {
        auto job = cyclic_.find(key);
        if (job == cyclic_.end()) {
            SendError("no cyclic send with identifier " + Hex(command.frame) + " to update");
            return;
        }
        job->second.frame = command.frame;
        return;
    }
    case Verb::Delete:
        if (cyclic_.erase(key) == 0) SendError("no cyclic send with identifier " + Hex(command.frame) + " to delete");
        return;
    case Verb::Subscribe:
        if (subscriptions_.size() >= kMaxSubscriptions && subscriptions_.count(key) == 0) {
            SendError("at most " + std::to_string(kMaxSubscriptions) + " subscriptions at once");
            return;
        }
        subscriptions_[key] = {Micros(command.intervalUs), now, std::string()};
        return;
    case Verb::Unsubscribe:
        if (subscriptions_.erase(key) == 0) SendError("no subscription of identifier " + Hex(command.frame));
        return;
    default: SendError("this command does not work in BCM mode"); return;
    }
}

void ClientSession::SwitchMode(Mode mode, Clock::time_point now) {
    // Cyclic sends, subscriptions and statistics belong to the mode that made them.
    if (mode != mode_) {
        cyclic_.clear();
        subscriptions_.clear();
        nextStatistics_ = Clock::time_point::max();
    }
    mode_ = mode;
    output.AddReply("< ok >");
    replyEnd_ = output.Appended();
    flushAfter_ = now + kReplyGap;
}

bool ClientSession::DroppedForGone(int32_t result) {
    if (result != RC_LINK_BASE + LINK_DEVICE_GONE) return false;
    ++goneDropped;
    ++goneUnreported_;
    // The server may not have told the bus's clients yet: this client hears it now, and
    // only once.
    TellGone();
    return true;
}

void ClientSession::TellGone() {
    if (toldGone_) return;
    SendError("bus " + bus_->Name() + ": logger " + bus_->Name().substr(0, bus_->Name().find('-')) + " gone");
    toldGone_ = true;
}

void ClientSession::ReportGoneDrops() {
    if (goneUnreported_ == 0) return;
    SendError("dropped " + std::to_string(goneUnreported_) + " frames sent while the logger was gone");
    goneUnreported_ = 0;
}

void ClientSession::LoggerCameBack() {
    ReportGoneDrops();
    toldGone_ = false;
}

void ClientSession::Send(SessionHost &host, const Frame &frame, Clock::time_point now) {
    const int32_t result = host.SendFrame(*this, frame, true);
    if (result == RC_OK) {
        ++framesIn;
        return;
    }
    if (DroppedForGone(result)) return;
    if (result != RC_TX_FULL) {
        SendError("the logger did not take the frame (result " + std::to_string(result) + ")");
        return;
    }
    // The client's input is not read meanwhile: it waits, the bus's other clients do not.
    holding_ = true;
    held_ = frame;
    heldSince_ = now;
    host.WaitForRoom(*this);
}

void ClientSession::RetryHeld(SessionHost &host, Clock::time_point now) {
    if (!holding_) return;
    const int32_t result = host.SendFrame(*this, held_, now - heldSince_ < kHoldLimit);
    if (result == RC_TX_FULL && now - heldSince_ < kHoldLimit) {
        host.WaitForRoom(*this);
        return;
    }
    holding_ = false;
    host.StopWaitingForRoom(*this);
    if (result == RC_OK) {
        ++framesIn;
    } else if (DroppedForGone(result)) {
    } else if (result == RC_TX_FULL) {
        SendError("dropped a frame: the logger's transmit buffer stayed full for " +
                  std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(kHoldLimit).count()) + " ms");
    } else {
        SendError("the logger did not take the frame (result " + std::to_string(result) + ")");
    }
    Process(host, now);
}

void ClientSession::Deliver(const Frame &frame, const std::string &message, Clock::time_point now) {
    if (ending_ || inputEnded_ || outputBroken_) return;
    if (mode_ == Mode::Raw) {
        if (output.AddFrame(message)) ++framesOut;
        return;
    }
    if (mode_ != Mode::Bcm || subscriptions_.empty()) return;
    auto found = subscriptions_.find(Key(frame));
    if (found == subscriptions_.end()) return;
    Subscription &subscription = found->second;
    if (now >= subscription.nextAllowed && subscription.pending.empty()) {
        if (output.AddFrame(message)) ++framesOut;
        subscription.nextAllowed = now + subscription.throttle;
    } else {
        subscription.pending = message;  // sent when the throttle's time is up
    }
}

Clock::time_point ClientSession::NextDeadline() const {
    Clock::time_point next = nextStatistics_;
    if (ending_) {
        next = std::min(next, EndingDeadline());
    } else {
        if (mode_ == Mode::NoBus) next = std::min(next, connectedAt_ + kOpenTime);
        if (overSince_ != Clock::time_point::max()) next = std::min(next, overSince_ + kOverLimitTime);
    }
    if (holding_) next = std::min(next, heldSince_ + kHoldLimit);
    for (const auto &job : cyclic_) next = std::min(next, job.second.next);
    for (const auto &subscription : subscriptions_) {
        if (!subscription.second.pending.empty()) next = std::min(next, subscription.second.nextAllowed);
    }
    return next;
}

void ClientSession::RunTimers(SessionHost &host, Clock::time_point now) {
    // A frame held to its limit has one last try, out of turn, before it is dropped.
    if (holding_ && now - heldSince_ >= kHoldLimit) RetryHeld(host, now);
    if (ending_) return;
    if (mode_ == Mode::NoBus && now - connectedAt_ >= kOpenTime) {
        EndWithError("no bus opened within " + std::to_string(std::chrono::seconds(kOpenTime).count()) +
                     " s of connecting: closing the connection");
        return;
    }
    if (!output.OverLimit()) {
        overSince_ = Clock::time_point::max();
    } else if (overSince_ == Clock::time_point::max()) {
        overSince_ = now;
    } else if (now - overSince_ >= kOverLimitTime) {
        EndAtBoundary("this client read none of its output for " +
                      std::to_string(std::chrono::seconds(kOverLimitTime).count()) + " s: closing the connection");
        return;
    }
    if (now >= nextStatistics_ && bus_ != nullptr) {
        std::string message;
        AppendStatMessage(message, bus_->rxBytes, bus_->rxFrames, bus_->txBytes, bus_->txFrames);
        output.AddMessage(message);
        // On the deadline, not from now, so that the interval does not drift.
        nextStatistics_ += statisticsEvery_;
        if (nextStatistics_ < now) nextStatistics_ = now + statisticsEvery_;
    }
    for (auto &entry : cyclic_) {
        Cyclic &job = entry.second;
        if (now < job.next) continue;
        // Out of turn; a cyclic frame that finds no room is skipped: the next follows in time.
        if (host.SendFrame(*this, job.frame, false) == RC_OK) ++framesIn;
        job.next += job.interval;
        if (job.next < now) job.next = now + job.interval;  // fell behind: start again from now
    }
    for (auto &entry : subscriptions_) {
        Subscription &subscription = entry.second;
        if (subscription.pending.empty() || now < subscription.nextAllowed) continue;
        if (output.AddFrame(subscription.pending)) ++framesOut;
        subscription.pending.clear();
        subscription.nextAllowed = now + subscription.throttle;
    }
}

}  // namespace kelpo::serve
