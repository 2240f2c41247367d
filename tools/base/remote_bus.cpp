// remote_bus.cpp - opening a bus of a socketcand server, reading its frame messages and
// sending frames, with Ctrl-C ending every wait.
#include "base/remote_bus.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "base/exit_status.h"
#include "formats/local_time.h"
#include "formats/network_address.h"
#include "host/tool_errors.h"
#include "host/tool_platform.h"

namespace kelpo {

namespace {

constexpr auto kReplyTime = std::chrono::seconds(5);
constexpr auto kReplyAfterInterrupt = std::chrono::seconds(2);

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

std::string Printable(const std::string &text) {
    std::string shown;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F) {
            shown += c;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            shown += escaped;
        }
    }
    return shown;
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
    if (Interrupted()) InterruptWaker().Wake();
    socket_ = net::ConnectWithin(host, port, Clock::now() + kReplyTime, InterruptWaker().Socket(), why);
    if (socket_ == net::kNoSocket) throw ToolFailure("connecting to " + host + ":" + std::to_string(port) + ": " + why);
    Expect("< hi >", "greeting");
    if (!Write("< open " + bus + " >")) throw ToolFailure(name_ + ": interrupted while opening " + bus);
    Expect("< ok >", "opening " + bus);
    if (!Write("< rawmode >")) throw ToolFailure(name_ + ": interrupted while opening " + bus);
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
                      (message.empty() ? "nothing" : "'" + Printable(message) + "'"));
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
        ReadAvailable();
        return Waited::Data;
    }
}

// One read of what the server sent (the socket is non-blocking).
void RemoteBus::ReadAvailable() {
    char chunk[65536];
    net::Io result;
    std::string why;
    const size_t n = net::Receive(socket_, chunk, sizeof chunk, result, why);
    if (result == net::Io::Closed) throw ToolFailure(name_ + ": the server ended the connection");
    if (result == net::Io::Failed) throw ToolFailure(name_ + ": reading from the server: " + why);
    input_.Feed(chunk, n);
}

void RemoteBus::Heard(const std::string &message) {
    if (message == "< echo >") {
        echoed_ = true;
        return;
    }
    if (message.compare(0, 8, "< error ") == 0) {
        const std::string text = message.substr(8, message.size() - 10);
        std::fprintf(stderr, "%s: %s\n", name_.c_str(), Printable(text).c_str());
        // kelpo serve's words for frames it did not queue, and for a logger that went.
        unsigned long long count = 0;
        if (text.rfind("the logger did not take the frame", 0) == 0 || text.rfind("dropped a frame:", 0) == 0) {
            ++refused_;
        } else if (std::sscanf(text.c_str(), "dropped %llu frames sent", &count) == 1) {
            refused_ += count;
        }
        if (text.size() > 5 && text.compare(text.size() - 5, 5, " gone") == 0) gone_ = wentAway_ = true;
        if (text.size() > 5 && text.compare(text.size() - 5, 5, " back") == 0) gone_ = false;
        return;
    }
    if (message.compare(0, 8, "< frame ") == 0 || message.compare(0, 6, "< rtr ") == 0) {
        if (unreadable_++ == 0) {
            std::fprintf(stderr,
                         "%s: the server sent a frame message that cannot be read: %s (such messages are "
                         "counted, not shown)\n",
                         name_.c_str(), Printable(message.substr(0, 120)).c_str());
        }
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
        Heard(message);
    }
}

// The frames read are not a sender's: it only hears the server's other messages.
void RemoteBus::PassOver() {
    Received ignored;
    while (Take(ignored)) {
    }
}

// Writes all of the text, reading what the server sends while it waits for room;
// false at Ctrl-C before the first byte went (a message begun is finished).
bool RemoteBus::Write(const std::string &text) {
    std::vector<net::PollEntry> entries(2);
    entries[1].socket = InterruptWaker().Socket();
    entries[1].read = true;
    Clock::time_point deadline = Clock::now() + kReplyTime;
    for (size_t done = 0; done < text.size();) {
        if (Interrupted()) {
            if (done == 0) return false;
            // A message begun is finished if the server takes it soon; else the stream
            // is cut, and nothing more can be said on it.
            if (entries.size() == 2) {
                entries.resize(1);
                deadline = std::min(deadline, Clock::now() + kReplyAfterInterrupt);
            }
        }
        net::Io result;
        std::string why;
        const size_t n = net::Send(socket_, text.data() + done, text.size() - done, result, why);
        if (result == net::Io::Closed) throw ToolFailure(name_ + ": the server ended the connection");
        if (result == net::Io::Failed) throw ToolFailure(name_ + ": writing to the server: " + why);
        if (n > 0) {
            done += n;
            deadline = Clock::now() + kReplyTime;
            continue;
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline && Interrupted()) {
            cut_ = true;
            return false;
        }
        if (now >= deadline) {
            throw ToolFailure(name_ + ": the server took nothing for " +
                              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kReplyTime).count()) +
                              " s");
        }
        entries[0] = {};
        entries[0].socket = socket_;
        entries[0].read = entries[0].write = true;
        if (!net::Poll(entries, deadline - now, why)) throw ToolFailure(name_ + ": waiting for the server: " + why);
        if (entries[0].readable) ReadAvailable();
    }
    return true;
}

bool RemoteBus::Send(const Frame &frame) {
    char text[80];
    int n = std::snprintf(text, sizeof text, frame.remote ? "< sendrtr %0*X %u" : "< send %0*X %u",
                          frame.extended ? 8 : 3, static_cast<unsigned>(frame.identifier), frame.length);
    for (int i = 0; !frame.remote && i < frame.length && i < 8; ++i) {
        n += std::snprintf(text + n, sizeof text - n, " %02X", frame.data[i]);
    }
    std::snprintf(text + n, sizeof text - n, " >");
    if (!sentAny_) {
        sentAny_ = true;
        firstSent_ = Clock::now();
    }
    const bool written = Write(text);
    PassOver();
    return written;
}

RemoteBus::Outcome RemoteBus::Finish() {
    Outcome outcome;
    if (cut_) return outcome;  // a message left half sent: no echo can follow it
    const Clock::time_point start = sentAny_ ? firstSent_ : Clock::now();
    // After Ctrl-C the confirmation is still asked for, briefly; a second Ctrl-C ends
    // the program.
    const bool interrupted = Interrupted();
    const Clock::time_point deadline = Clock::now() + (interrupted ? kReplyAfterInterrupt : kReplyTime);
    echoed_ = false;
    PassOver();
    const std::string echo = "< echo >";
    std::vector<net::PollEntry> entries(1);
    for (size_t done = 0; done < echo.size() && Clock::now() < deadline;) {
        net::Io result;
        std::string why;
        done += net::Send(socket_, echo.data() + done, echo.size() - done, result, why);
        if (result == net::Io::Closed || result == net::Io::Failed) return outcome;
        if (result != net::Io::WouldBlock) continue;
        entries[0] = {};
        entries[0].socket = socket_;
        entries[0].read = entries[0].write = true;
        if (!net::Poll(entries, std::max(Clock::duration(0), deadline - Clock::now()), why)) return outcome;
        if (entries[0].readable) ReadAvailable();
        PassOver();
    }
    // The server reads to the end of what was sent, handles it, answers the echo.
    net::ShutdownSending(socket_);
    while (!echoed_ && Clock::now() < deadline) {
        entries[0] = {};
        entries[0].socket = socket_;
        entries[0].read = true;
        std::string why;
        if (!net::Poll(entries, std::max(Clock::duration(0), deadline - Clock::now()), why)) break;
        if (!entries[0].readable) continue;
        try {
            ReadAvailable();
        } catch (const ToolFailure &) {
            PassOver();
            break;  // the server ended the connection before it answered
        }
        PassOver();
    }
    outcome.confirmed = echoed_;
    outcome.refused = refused_;
    outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return outcome;
}

std::string TakenText(uint64_t sent, const RemoteBus::Outcome &outcome) {
    char text[160];
    if (!outcome.confirmed) {
        std::snprintf(text, sizeof text, "sent %llu frame%s; the server did not confirm how many it took",
                      static_cast<unsigned long long>(sent), sent == 1 ? "" : "s");
        return text;
    }
    const uint64_t took = sent > outcome.refused ? sent - outcome.refused : 0;
    std::snprintf(text, sizeof text, "sent %llu frame%s, the server took %llu in %.2f s: %.1f frames/s",
                  static_cast<unsigned long long>(sent), sent == 1 ? "" : "s", static_cast<unsigned long long>(took),
                  outcome.seconds, outcome.seconds > 0 ? static_cast<double>(took) / outcome.seconds : 0.0);
    std::string result = text;
    if (outcome.refused != 0) result += "; " + std::to_string(outcome.refused) + " refused";
    return result;
}

int RemoteStatus(const RemoteBus &bus, const RemoteBus::Outcome &outcome) {
    if (Interrupted()) return 128 + InterruptSignal();
    if (bus.Gone()) return kStatusLoggerGone;
    return outcome.confirmed && outcome.refused == 0 ? kStatusDone : kStatusFailed;
}

}  // namespace kelpo
