// server.cpp - kelpo serve's event loop: accepting and refusing clients, reading their
// messages, fanning the buses' frames out to them, writing their output, timers.
#include "serve/server.h"

#include <algorithm>
#include <cstdio>

#include "base/frame_stamps.h"
#include "base/frame_transfer.h"
#include "base/logger_return.h"
#include "host/tool_errors.h"
#include "host/tool_platform.h"

namespace kelpo::serve {

namespace {

constexpr auto kBeaconEvery = std::chrono::seconds(2);  // the protocol asks for 3 s at most
constexpr size_t kReadChunk = 1 << 16;
// Reads per client and turn, so that one busy sender cannot keep the loop to itself.
constexpr int kReadsPerTurn = 4;
constexpr int kAcceptsPerTurn = 64;
constexpr auto kAcceptPause = std::chrono::seconds(1);
constexpr auto kTxCheckEvery = std::chrono::seconds(1);
constexpr auto kTxLossWindow = std::chrono::seconds(6);
constexpr auto kRefusalLogEvery = std::chrono::seconds(1);

}  // namespace

Server::Server(KelpoApi &api, const ServeOptions &options, std::vector<BusPort *> buses, net::Waker &wake)
    : api_(api),
      options_(options),
      buses_(std::move(buses)),
      tallies_(buses_.size()),
      goneSinceUs_(buses_.size(), 0),
      waitingForRoom_(buses_.size()),
      wake_(wake) {
    if (options_.stamps.synced) {
        for (BusPort *bus : buses_) {
            if (clocks_.count(bus->FirstSlot()) == 0)
                clocks_[bus->FirstSlot()] = std::make_unique<SyncedClock>(options_.stamps.subsecondHz);
        }
    }
}

Server::~Server() {
    for (auto &session : sessions_) net::Close(session->Socket());
    net::Close(listener_);
    net::Close(beacon_);
}

net::Endpoint Server::Listen() {
    net::Start();
    std::string why;
    listener_ = net::Listen(options_.listen, why);
    if (listener_ == net::kNoSocket) {
        throw ToolFailure(
            "listening on " + net::FormatEndpoint(options_.listen) + ": " + why +
            (options_.listen.port != 0 ? " (another server there? --listen ADDR:PORT picks another)" : ""));
    }
    address_ = net::LocalEndpoint(listener_);
    if (options_.beacon) {
        beacon_ = net::OpenBroadcast({options_.listen.address, 0}, why);
        if (beacon_ == net::kNoSocket) throw ToolFailure("opening the beacon's socket: " + why);
        nextBeacon_ = Clock::now();
    }
    if (options_.statusLines) {
        lastStatus_ = Clock::now();
        nextStatus_ = lastStatus_ + kStatusEvery;
        statusBefore_.assign(buses_.size() * 2, 0);
    }
    return address_;
}

BusPort *Server::FindBus(const std::string &name) {
    for (BusPort *bus : buses_) {
        if (bus->Name() == name) return bus;
    }
    return nullptr;
}

std::string Server::BusNames() {
    std::string names;
    for (BusPort *bus : buses_) names += (names.empty() ? "" : " ") + bus->Name();
    return names;
}

size_t Server::BusIndex(const BusPort *bus) const {
    return static_cast<size_t>(std::find(buses_.begin(), buses_.end(), bus) - buses_.begin());
}

int32_t Server::SendFrame(ClientSession &from, const Frame &frame, bool inTurn) {
    const std::deque<ClientSession *> &waiting = waitingForRoom_[BusIndex(from.Bus())];
    if (inTurn && !waiting.empty() && waiting.front() != &from) return RC_TX_FULL;
    const int32_t result = from.Bus()->Queue(frame);
    if (result != RC_OK) return result;
    // As on a SocketCAN interface, the bus's other clients see what one of them sent.
    const Clock::time_point now = Clock::now();
    ShowToBus(*from.Bus(), frame, HostMicroseconds(), &from, now);
    // A write that fails says so only in the loss count: it is looked at once a second
    // while frames may still be on their way (a write fails within the USB timeout).
    txCheckUntil_ = now + kTxLossWindow;
    if (nextTxCheck_ == Clock::time_point::max()) nextTxCheck_ = now + kTxCheckEvery;
    return result;
}

void Server::WaitForRoom(ClientSession &session) {
    std::deque<ClientSession *> &waiting = waitingForRoom_[BusIndex(session.Bus())];
    if (std::find(waiting.begin(), waiting.end(), &session) == waiting.end()) waiting.push_back(&session);
    session.Bus()->AwaitRoom();
}

void Server::StopWaitingForRoom(ClientSession &session) {
    std::deque<ClientSession *> &waiting = waitingForRoom_[BusIndex(session.Bus())];
    waiting.erase(std::remove(waiting.begin(), waiting.end(), &session), waiting.end());
}

// Room came: the clients waiting for it send their held frames in turn until one meets
// the full buffer again (it stays first, and a new wait for room is on).
void Server::GiveRoom(size_t bus, Clock::time_point now) {
    std::deque<ClientSession *> &waiting = waitingForRoom_[bus];
    while (!waiting.empty()) {
        ClientSession *first = waiting.front();
        first->RetryHeld(*this, now);
        if (!waiting.empty() && waiting.front() == first) break;
    }
}

void Server::ShowToBus(BusPort &bus, const Frame &frame, int64_t stampUs, const ClientSession *except,
                       Clock::time_point now) {
    bool formatted = false;
    for (auto &session : sessions_) {
        if (session->Bus() != &bus || session.get() == except) continue;
        if (!formatted) {
            message_.clear();
            AppendFrameMessage(message_, frame, stampUs);
            formatted = true;
        }
        session->Deliver(frame, message_, now);
    }
}

void Server::TakeFromBuses(Clock::time_point now) {
    for (size_t b = 0; b < buses_.size(); ++b) {
        BusPort *bus = buses_[b];
        bus->TakeReceived(received_);
        for (const Received &r : received_) {
            ++bus->rxFrames;
            bus->rxBytes += r.frame.remote ? 0 : r.frame.DataBytes();
            bool synced = false;
            const int64_t stampUs = options_.stamps.synced ? clocks_[bus->FirstSlot()]->StampMicroseconds(r, synced)
                                                           : StampMicroseconds(api_, r, options_.stamps);
            ShowToBus(*bus, r.frame, stampUs, nullptr, now);
        }
        TellPresence(b);
        // Frames the logger's receive buffer had no room for: told like a controller's overflow.
        if (const uint32_t lost = received_.empty() ? 0 : bus->NewlyLost()) {
            TellBus(*bus, "lost " + std::to_string(lost) + " received frames: the logger's receive buffer was full");
        }
        TellTxLost(*bus);
    }
    for (size_t b = 0; b < buses_.size(); ++b) {
        if (buses_[b]->TakeRoom()) GiveRoom(b, now);
    }
}

void Server::TellTxLost(BusPort &bus) {
    if (const uint32_t lost = bus.NewlyTxLost()) {
        TellBus(bus, "lost " + std::to_string(lost) + " frames queued to send: the logger never got them");
    }
}

void Server::TellBus(BusPort &bus, const std::string &text) {
    for (auto &session : sessions_) {
        if (session->Bus() == &bus) session->SendError(text);
    }
}

// A logger that went is told to its buses' clients once, and its return.
void Server::TellPresence(size_t b) {
    BusPort &bus = *buses_[b];
    const BusPort::Presence presence = bus.TakePresence();
    const std::string logger = "logger " + bus.Name().substr(0, bus.Name().find('-'));
    if (presence.wentAway) {
        goneSinceUs_[b] = HostMicroseconds();
        for (auto &session : sessions_) {
            if (session->Bus() == &bus) session->TellGone();
        }
        if (bus.Port() == 1)
            LogAlways(logger + " gone at " + TimeOfDay(goneSinceUs_[b]) + "; serving its buses again when it returns");
    }
    if (presence.cameBack) {
        for (auto &session : sessions_) {
            if (session->Bus() == &bus) session->LoggerCameBack();
        }
        TellBus(bus, "bus " + bus.Name() + ": " + logger + " back");
        if (bus.Port() == 1)
            LogAlways(logger + " back at " + TimeOfDay(HostMicroseconds()) + ", gone since " +
                      TimeOfDay(goneSinceUs_[b]));
    }
}

void Server::Accept(Clock::time_point now) {
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
        net::Endpoint peer;
        net::Io result;
        std::string why;
        net::SocketId socket = net::Accept(listener_, peer, result, why);
        if (socket == net::kNoSocket) {
            if (result == net::Io::NoDescriptors) {
                // The listener stays readable while the connection waits: it is polled
                // again after a pause, or as soon as a client leaves.
                if (acceptFailures_++ == 0) {
                    Log("accepting a connection: " + why + " (" + std::to_string(sessions_.size()) +
                        " clients): accepting again when a client leaves");
                }
                acceptPausedUntil_ = now + kAcceptPause;
            } else if (result == net::Io::Failed) {
                Log("accepting a connection: " + why);
            }
            return;
        }
        if (acceptFailures_ != 0) {
            Log("accepting connections again, after " + std::to_string(acceptFailures_) +
                " tries that found no descriptor");
            acceptFailures_ = 0;
        }
        if (!Allowed(options_.allowed, peer.address)) {
            Refuse(socket, peer, net::FormatEndpoint(peer) + " is not allowed to connect to this server",
                   "not in --allow", now);
        } else if (sessions_.size() >= kMaxClients) {
            Refuse(socket, peer, "too many clients (" + std::to_string(kMaxClients) + "): try again later",
                   "too many clients", now);
        } else {
            sessions_.push_back(std::make_unique<ClientSession>(socket, peer, kOutputLimit, now));
            Log("client " + sessions_.back()->Peer() + " connected");
            Flush(*sessions_.back(), now);
        }
    }
}

// The client is told why in one message (the socket's buffer is empty, so it takes it),
// then the connection is closed. Refusals are always logged, at most one line a second.
void Server::Refuse(net::SocketId socket, const net::Endpoint &peer, const std::string &told, const std::string &why,
                    Clock::time_point now) {
    std::string message;
    AppendErrorMessage(message, told);
    net::Io result;
    std::string failure;
    net::Send(socket, message.data(), message.size(), result, failure);
    net::Close(socket);
    ++refusals_;
    if (now < nextRefusalLog_) {
        ++refusalsUnlogged_;
        return;
    }
    std::string line = "refused " + net::FormatEndpoint(peer) + ": " + why;
    if (refusalsUnlogged_ != 0)
        line += " (and " + std::to_string(refusalsUnlogged_) + " more since the last such line)";
    LogAlways(line);
    refusalsUnlogged_ = 0;
    nextRefusalLog_ = now + kRefusalLogEvery;
}

bool Server::Read(ClientSession &session, Clock::time_point now) {
    static thread_local std::vector<char> chunk(kReadChunk);
    for (int i = 0; i < kReadsPerTurn && session.Reading(); ++i) {
        net::Io result;
        std::string why;
        size_t n = net::Receive(session.Socket(), chunk.data(), chunk.size(), result, why);
        if (result == net::Io::WouldBlock) return true;
        if (result == net::Io::Closed) {
            session.EndOfInput(*this, now);
            return true;
        }
        if (result != net::Io::Done) return false;  // broken: nothing can go to it any more
        session.Feed(chunk.data(), n);
        session.Process(*this, now);
        if (n < chunk.size()) return true;
    }
    return true;
}

bool Server::Flush(ClientSession &session, Clock::time_point now) {
    if (session.OutputBroken()) {
        session.DiscardOutput();
        return !session.Ending();
    }
    for (size_t size; (size = session.Ending() ? session.output.Size() : session.Flushable(now)) > 0;) {
        net::Io result;
        std::string why;
        size_t n = net::Send(session.Socket(), session.output.Data(), size, result, why);
        if (result == net::Io::WouldBlock) break;
        if (result != net::Io::Done) {
            // Closed or broken: what the client sent before is read on until its end.
            session.OutputFailed();
            session.DiscardOutput();
            return !session.Ending();
        }
        session.output.Consumed(n);
    }
    session.output.ReportDrops();
    return true;
}

void Server::Remove(size_t index, const std::string &why) {
    ClientSession &session = *sessions_[index];
    std::string line = "client " + session.Peer() + " " + why;
    if (BusPort *bus = session.Bus()) {
        StopWaitingForRoom(session);
        Tally &tally = tallies_[BusIndex(bus)];
        ++tally.clients;
        tally.goneDropped += session.goneDropped;
        if (session.output.dropped > 0) {
            tally.dropped += session.output.dropped;
            if (tally.droppers.size() < 200) {
                tally.droppers += (tally.droppers.empty() ? "" : ", ") + session.Peer() + " " +
                                  std::to_string(session.output.dropped);
            }
        }
        line += " (" + bus->Name() + ": " + std::to_string(session.FramesWritten()) + " frames to it, " +
                std::to_string(session.framesIn) + " from it, " + std::to_string(session.output.dropped) + " dropped)";
    }
    Log(line);
    net::Close(session.Socket());
    sessions_.erase(sessions_.begin() + static_cast<std::ptrdiff_t>(index));
    acceptPausedUntil_ = Clock::time_point::min();  // a descriptor is free again
}

Clock::time_point Server::NextDeadline(Clock::time_point now) const {
    Clock::time_point next = std::min({nextBeacon_, nextStatus_, nextTxCheck_});
    if (acceptPausedUntil_ > now) next = std::min(next, acceptPausedUntil_);
    for (const auto &session : sessions_) {
        next = std::min(next, session->NextDeadline());
        if (session->Flushable(now) < session->output.Size()) next = std::min(next, session->FlushAfter());
    }
    return next;
}

void Server::Run() {
    std::vector<net::PollEntry> entries;
    while (!Interrupted() && !stop_.load()) {
        Clock::time_point now = Clock::now();
        const Clock::time_point deadline = NextDeadline(now);
        entries.assign(2, {});
        entries[0].socket = wake_.Socket();
        entries[0].read = true;
        entries[1].socket = listener_;
        entries[1].read = now >= acceptPausedUntil_;
        const size_t polled = sessions_.size();
        for (const auto &session : sessions_) {
            net::PollEntry entry;
            entry.read = session->Reading();
            entry.write = session->Flushable(now) > 0;
            // A socket waited on for nothing is left out: a hang-up would end every
            // wait at once while the client holds a frame.
            entry.socket = entry.read || entry.write ? session->Socket() : net::kNoSocket;
            entries.push_back(entry);
        }
        const auto timeout = deadline == Clock::time_point::max()
                                 ? std::chrono::nanoseconds(-1)
                                 : std::max(std::chrono::nanoseconds(0),
                                            std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now));
        std::string why;
        if (!net::Poll(entries, timeout, why)) throw ToolFailure("waiting for clients: " + why);
        now = Clock::now();
        if (entries[0].readable) {
            wake_.Clear();
            TakeFromBuses(now);
        }
        std::vector<bool> gone(sessions_.size(), false);
        for (size_t i = 0; i < polled; ++i) {
            if (entries[2 + i].readable && entries[2 + i].read && !Read(*sessions_[i], now)) gone[i] = true;
        }
        if (entries[1].read && entries[1].readable) Accept(now);
        gone.resize(sessions_.size(), false);
        for (auto &session : sessions_) session->RunTimers(*this, now);
        if (beacon_ != net::kNoSocket && now >= nextBeacon_) {
            SendBeacon();
            nextBeacon_ = now + kBeaconEvery;
        }
        if (options_.statusLines && now >= nextStatus_) DrawStatus(now);
        if (now >= nextTxCheck_) {
            for (BusPort *bus : buses_) TellTxLost(*bus);
            nextTxCheck_ = now < txCheckUntil_ ? now + kTxCheckEvery : Clock::time_point::max();
        }
        FlushAndEnd(gone, now);
    }
}

// Writes each client's output; a client whose output went below its limit goes on with
// the messages it sent meanwhile; ended clients are closed once their output has gone.
void Server::FlushAndEnd(std::vector<bool> &gone, Clock::time_point now) {
    for (size_t i = sessions_.size(); i-- > 0;) {
        ClientSession &session = *sessions_[i];
        if (!gone[i] && !Flush(session, now)) gone[i] = true;
        if (!gone[i] && session.Reading()) session.Process(*this, now);
        if (gone[i]) {
            Remove(i, "left");
        } else if (session.Ending() && (session.output.Size() == 0 || now >= session.EndingDeadline())) {
            Remove(i, session.EndReason().empty() ? "left" : "was disconnected: " + session.EndReason());
        }
    }
}

void Server::Stop() {
    stop_.store(true);
    wake_.Wake();
}

void Server::Shutdown(std::chrono::milliseconds drain) {
    ClearStatus();
    net::Close(listener_);
    listener_ = net::kNoSocket;
    for (auto &session : sessions_) session->EndAtBoundary("the server is shutting down");
    const Clock::time_point end = Clock::now() + drain;
    std::vector<net::PollEntry> entries;
    std::vector<bool> broken(sessions_.size(), false);  // nothing more can go to it
    for (;;) {
        Clock::time_point now = Clock::now();
        bool busy = false;
        entries.assign(1, {});
        entries[0].socket = wake_.Socket();
        entries[0].read = true;
        Clock::time_point next = end;
        for (size_t i = 0; i < sessions_.size(); ++i) {
            ClientSession &session = *sessions_[i];
            if (session.Holding()) {
                busy = true;
                next = std::min(next, session.NextDeadline());
            }
            net::PollEntry entry;
            entry.socket = session.Socket();
            entry.write = !broken[i] && session.output.Size() > 0;
            busy = busy || entry.write;
            entries.push_back(entry);
        }
        if (!busy || now >= end) break;
        std::string why;
        if (!net::Poll(entries, std::max(std::chrono::nanoseconds(0), next - now), why)) break;
        now = Clock::now();
        if (entries[0].readable) {
            wake_.Clear();
            TakeFromBuses(now);
        }
        for (size_t i = 0; i < sessions_.size(); ++i) {
            ClientSession &session = *sessions_[i];
            if (session.Holding() && now >= session.NextDeadline()) session.RetryHeld(*this, now);
            if (!broken[i] && session.output.Size() > 0 && !Flush(session, now)) broken[i] = true;
        }
    }
    for (size_t i = sessions_.size(); i-- > 0;) Remove(i, "disconnected at the server's end");
}

}  // namespace kelpo::serve
