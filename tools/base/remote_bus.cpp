// remote_bus.cpp - opening a bus of a socketcand server, reading its frame messages and
// sending frames, with Ctrl-C ending every wait.
#include "base/remote_bus.h"

#include <cstdio>
#include <ctime>

#include "formats/local_time.h"
#include "formats/network_address.h"
#include "host/tool_errors.h"
#include "host/tool_platform.h"

namespace kelpo {

namespace {

constexpr auto kReplyTime = std::chrono::seconds(5);

// Made once and never destroyed: a late Ctrl-C may still wake it.
net::Waker &InterruptWaker() {
    static net::Waker *const waker = new net::Waker();
    return *waker;
}

void WakeOnInterrupt() {
    InterruptWaker().Wake();
}

}  // namespace

DeviceTime ServerTime(int64_t stampUs) {
    const std::tm local = LocalTime(static_cast<std::time_t>(stampUs / 1000000));
    return {static_cast<unsigned>(local.tm_year + 1900), static_cast<unsigned>(local.tm_mon + 1),
            static_cast<unsigned>(local.tm_mday),        static_cast<unsigned>(local.tm_hour),
            static_cast<unsigned>(local.tm_min),         static_cast<unsigned>(local.tm_sec),
            static_cast<uint32_t>(stampUs % 1000000)};
}

RemoteBus::RemoteBus(const std::string &remote, const std::string &bus) {
    std::string host, why;
    uint16_t port = 0;
    if (!serve::ParseRemote(remote, host, port, why)) throw UsageError(why);
    if (bus.empty() || bus.size() > serve::kMaxBusName || bus.find_first_of("<> \t\r\n") != std::string::npos) {
        throw UsageError("bad bus name '" + bus + "' for --remote (at most " + std::to_string(serve::kMaxBusName) +
                         " characters, no blanks or angle brackets)");
    }
    net::Start();
    name_ = "bus " + bus + " at " + host + ":" + std::to_string(port);
    if (bus.size() > 2 && bus[bus.size() - 2] == '-' && (bus.back() == '1' || bus.back() == '2')) {
        port_ = static_cast<uint8_t>(bus.back() - '0');
    }
    InterruptWaker().Clear();
    SetInterruptWake(WakeOnInterrupt);
    socket_ = net::Connect(host, port, why);
    if (socket_ == net::kNoSocket) throw ToolFailure("connecting to " + host + ":" + std::to_string(port) + ": " + why);
    Expect("< hi >", "greeting");
    Write("< open " + bus + " >");
    Expect("< ok >", "opening " + bus);
    Write("< rawmode >");
    Expect("< ok >", "raw mode on " + bus);
}

RemoteBus::~RemoteBus() {
    SetInterruptWake(nullptr);
    net::Close(socket_);
}

void RemoteBus::Expect(const char *reply, const std::string &what) {
    const std::string message = NextMessage(Clock::now() + kReplyTime);
    if (message == reply) return;
    if (Interrupted()) throw ToolFailure(name_ + ": interrupted while " + what);
    throw ToolFailure(name_ + ": " + what + ": the server answered " +
                      (message.empty() ? "nothing" : "'" + message + "'"));
}

// The next whole message; empty at the deadline or Ctrl-C.
std::string RemoteBus::NextMessage(Clock::time_point deadline) {
    std::string message;
    for (;;) {
        const serve::MessageSplitter::Next next = input_.Take(message);
        if (next == serve::MessageSplitter::Next::Message) return message;
        if (next == serve::MessageSplitter::Next::TooLong)
            throw ToolFailure(name_ + ": the server sent a message too long");
        if (next == serve::MessageSplitter::Next::NeedMore && Wait(deadline) != Waited::Data) return "";
    }
}

RemoteBus::Waited RemoteBus::Wait(Clock::time_point deadline) {
    std::vector<net::PollEntry> entries(2);
    entries[0].socket = socket_;
    entries[0].read = true;
    entries[1].socket = InterruptWaker().Socket();
    entries[1].read = true;
    for (;;) {
        if (Interrupted()) return Waited::Interrupted;
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return Waited::Timeout;
        std::string why;
        const auto timeout = deadline == Clock::time_point::max() ? std::chrono::nanoseconds(-1)
                                                                  : std::chrono::nanoseconds(deadline - now);
        if (!net::Poll(entries, timeout, why)) throw ToolFailure(name_ + ": waiting for the server: " + why);
        if (!entries[0].readable) continue;
        char chunk[65536];
        net::Io result;
        const size_t n = net::Receive(socket_, chunk, sizeof chunk, result, why);
        if (result == net::Io::Closed) throw ToolFailure(name_ + ": the server ended the connection");
        if (result == net::Io::Failed) throw ToolFailure(name_ + ": reading from the server: " + why);
        input_.Feed(chunk, n);
        return Waited::Data;
    }
}

bool RemoteBus::Take(Received &received) {
    std::string message;
    for (;;) {
        const serve::MessageSplitter::Next next = input_.Take(message);
        if (next == serve::MessageSplitter::Next::NeedMore) return false;
        if (next == serve::MessageSplitter::Next::TooLong)
            throw ToolFailure(name_ + ": the server sent a message too long");
        if (next != serve::MessageSplitter::Next::Message) continue;
        Received r;
        int64_t stampUs = 0;
        if (serve::ParseFrameMessage(message, r.frame, stampUs)) {
            r.hostMicroseconds = stampUs;
            r.port = port_;
            received = r;
            return true;
        }
        if (message == "< echo >") {
            echoed_ = true;
        } else if (message.compare(0, 8, "< error ") == 0) {
            ++errors_;
            std::fprintf(stderr, "%s: %s\n", name_.c_str(), message.substr(8, message.size() - 10).c_str());
        }
    }
}

void RemoteBus::Write(const std::string &text) {
    for (size_t done = 0; done < text.size();) {
        net::Io result;
        std::string why;
        done += net::Send(socket_, text.data() + done, text.size() - done, result, why);
        if (result == net::Io::Closed) throw ToolFailure(name_ + ": the server ended the connection");
        if (result != net::Io::Done) throw ToolFailure(name_ + ": writing to the server: " + why);
    }
}

void RemoteBus::Send(const Frame &frame) {
    char text[80];
    int n = std::snprintf(text, sizeof text, frame.remote ? "< sendrtr %0*X %u" : "< send %0*X %u",
                          frame.extended ? 8 : 3, static_cast<unsigned>(frame.identifier), frame.length);
    for (int i = 0; !frame.remote && i < frame.length && i < 8; ++i) {
        n += std::snprintf(text + n, sizeof text - n, " %02X", frame.data[i]);
    }
    std::snprintf(text + n, sizeof text - n, " >");
    Write(text);
}

uint64_t RemoteBus::Settle() {
    const uint64_t before = errors_;
    echoed_ = false;
    Write("< echo >");
    Received ignored;
    // Frames met on the way are not this command's: it only sends.
    while (!echoed_) {
        if (Take(ignored)) continue;
        if (echoed_) break;
        if (Wait(Clock::now() + kReplyTime) != Waited::Data) {
            throw ToolFailure(name_ + (Interrupted() ? ": interrupted" : ": the server did not answer an echo"));
        }
    }
    return errors_ - before;
}

}  // namespace kelpo
