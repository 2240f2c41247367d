// server.h - kelpo serve's network side: one thread that waits in Poll on the
// listening socket, every client, the waker (frames received, room in a transmit
// buffer, Ctrl-C) and the nearest deadline (cyclic sends, statistics, a held frame,
// the beacon, the status line), and does whatever is due. It never blocks on a client:
// sockets are non-blocking and each client's output is bounded.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/synced_stamps.h"
#include "formats/network_address.h"
#include "formats/received_frames.h"
#include "host/sockets.h"
#include "serve/bus_port.h"
#include "serve/client_session.h"

namespace kelpo::serve {

struct ServeOptions {
    net::Endpoint listen{kLoopback, kDefaultPort};
    std::vector<Network> allowed;  // empty: every client
    bool beacon = false;
    bool quiet = false;
    bool statusLines = false;
    StampChoice stamps;
};

// At least a second of traffic at the ceiling of both ports (42,553 frames a second)
// in the longest frame message, per client.
constexpr size_t kOutputLimit = 3u << 20;
// How often the status lines are redrawn.
constexpr auto kStatusEvery = std::chrono::seconds(1);
// Clients served at once; more are refused.
constexpr size_t kMaxClients = 128;

class Server : public SessionHost {
public:
    Server(KelpoApi &api, const ServeOptions &options, std::vector<BusPort *> buses, net::Waker &wake);
    ~Server() override;
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Binds the listening socket (and the beacon's); returns the address listened on.
    net::Endpoint Listen();
    // Serves until Ctrl-C (or a termination request), or until Stop.
    void Run();
    // Ends Run from another thread.
    void Stop();
    // Tells every client, lets held frames and waiting output go for at most the
    // drain time, and closes the connections.
    void Shutdown(std::chrono::milliseconds drain);
    // One line per bus: what it carried, its clients and their drops; with --stamps
    // synced, a line per logger on its clock's fit.
    std::vector<std::string> Summary() const;

    BusPort *FindBus(const std::string &name) override;
    std::string BusNames() override;
    int32_t SendFrame(ClientSession &from, const Frame &frame, bool inTurn) override;
    void WaitForRoom(ClientSession &session) override;
    void StopWaitingForRoom(ClientSession &session) override;

private:
    struct Tally {
        uint64_t clients = 0, dropped = 0, goneDropped = 0;
        std::string droppers;  // "PEER N, ..." of the clients that dropped frames
    };

    void Accept(Clock::time_point now);
    void Refuse(net::SocketId socket, const net::Endpoint &peer, const std::string &told, const std::string &why,
                Clock::time_point now);
    void FlushAndEnd(std::vector<bool> &gone, Clock::time_point now);
    void LogAlways(const std::string &line);
    bool Read(ClientSession &session, Clock::time_point now);
    bool Flush(ClientSession &session, Clock::time_point now);
    void Remove(size_t index, const std::string &why);
    void TakeFromBuses(Clock::time_point now);
    void TellBus(BusPort &bus, const std::string &text);
    void TellTxLost(BusPort &bus);
    void TellPresence(size_t bus);
    void GiveRoom(size_t bus, Clock::time_point now);
    size_t BusIndex(const BusPort *bus) const;
    void ShowToBus(BusPort &bus, const Frame &frame, int64_t stampUs, const ClientSession *except,
                   Clock::time_point now);
    void SendBeacon();
    void DrawStatus(Clock::time_point now);
    void ClearStatus();
    Clock::time_point NextDeadline(Clock::time_point now) const;
    void Log(const std::string &line);

    KelpoApi &api_;
    ServeOptions options_;
    std::vector<BusPort *> buses_;
    std::vector<Tally> tallies_;        // one a bus
    std::vector<int64_t> goneSinceUs_;  // one a bus: when its logger went last
    // One a bus: the clients that hold a frame for want of room, in the order they
    // began to wait. Room goes to the first; a client whose frame went and that meets
    // the full buffer again goes to the end, so that senders take turns frame by frame.
    std::vector<std::deque<ClientSession *>> waitingForRoom_;
    net::Waker &wake_;
    net::SocketId listener_ = net::kNoSocket;
    net::SocketId beacon_ = net::kNoSocket;
    net::Endpoint address_;
    std::vector<std::unique_ptr<ClientSession>> sessions_;
    std::vector<Received> received_;
    std::string message_;
    Clock::time_point nextBeacon_ = Clock::time_point::max();
    Clock::time_point nextStatus_ = Clock::time_point::max();
    Clock::time_point lastStatus_;
    std::vector<uint64_t> statusBefore_;
    size_t statusDrawn_ = 0;
    std::string beaconFailure_;
    std::atomic<bool> stop_{false};
    // While accept finds no descriptor, the listener is left alone until a client
    // leaves or the pause ends.
    Clock::time_point acceptPausedUntil_ = Clock::time_point::min();
    uint64_t acceptFailures_ = 0;
    Clock::time_point nextTxCheck_ = Clock::time_point::max(), txCheckUntil_;
    uint64_t refusals_ = 0, refusalsUnlogged_ = 0;
    Clock::time_point nextRefusalLog_ = Clock::time_point::min();
    // --stamps synced: one clock a logger (by slot), used on the server's thread only.
    std::map<uint16_t, std::unique_ptr<SyncedClock>> clocks_;
};

}  // namespace kelpo::serve
