// serve_bench.cpp - kelpo serve's server in this process at the two ports' ceiling: the
// simulated logger receives 42,553 frames a second (21,276 on each port, in packets of
// 42, fed on a deadline) and the server hands them to 1, 4 and 16 clients over loopback
// sockets, half on each port. Printed, each as a ratio to its bound (1.0 or less is
// within it): the frames a second the slowest client got against the library's direct
// rate in the same run (a fetch loop on the same feed; bound: 0.9 of it), the latency
// from a frame's feed to its arrival at a client, median and 99th percentile (bound
// 2 ms), and the CPU of the server's network thread per client (bound a tenth of a
// core; the receiver thread's fetches, the library's share, are not in it).
//   kelpo_serve_bench [seconds]   (default 3)
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "formats/socketcand_text.h"
#include "quorix_kelpo_sim.h"
#include "serve/bus_port.h"
#include "serve/server.h"

namespace {

using namespace kelpo;
using namespace kelpo::serve;
using Clock = std::chrono::steady_clock;

constexpr double kCeiling = 42553;  // frames a second on the two ports
constexpr int kPacket = 42;         // frames a packet of each port

int64_t Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// A packet of records whose data is the moment of the feed, in nanoseconds.
void Feed(int32_t device, double seconds, uint64_t &fed) {
    const int packets = static_cast<int>(seconds * kCeiling / (2 * kPacket));
    const auto interval =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(2 * kPacket / kCeiling));
    std::vector<uint8_t> records(24 * kPacket);
    const Clock::time_point start = Clock::now();
    for (int p = 0; p < packets; ++p) {
        std::this_thread::sleep_until(start + p * interval);
        for (uint8_t port = 1; port <= 2; ++port) {
            const int64_t stamp = Now();
            for (int i = 0; i < kPacket; ++i) {
                uint8_t *r = &records[24 * i];
                const uint32_t id = 0x100 * port + i;
                for (int b = 0; b < 4; ++b) r[b] = static_cast<uint8_t>(id >> (8 * b));
                r[4] = 8, r[5] = r[6] = r[7] = 0;
                for (int b = 0; b < 8; ++b) r[8 + b] = static_cast<uint8_t>(stamp >> (8 * b));
                std::fill(r + 16, r + 24, 0);
            }
            KELPOSIM_Receive(device, port, records.data(), kPacket);
        }
    }
    fed = static_cast<uint64_t>(packets) * kPacket;  // a port's
}

// The library's own rate: every frame of both ports fetched as soon as the wait wakes.
double DirectRate(uint16_t slot, int32_t device, double seconds) {
    uint64_t fed = 0, got = 0;
    std::thread feeder([&] { Feed(device, seconds, fed); });
    const int64_t start = Now();
    int64_t last = start;
    while (KELPO_WaitCANRxMsg(slot, 0, 1000) == RC_OK) {
        uint8_t aux, ext, rtr, len, data[8];
        uint32_t id, sm, ss;
        for (uint8_t port = 1; port <= 2; ++port) {
            while (KELPO_GetCANRxMsg(slot, port, &aux, &ext, &id, &rtr, &len, data, &sm, &ss) == RC_OK) ++got;
        }
        last = Now();
    }
    feeder.join();
    return got / 2 / ((last - start) / 1e9);  // a port's
}

// Counts the clients whose bus is open in raw mode.
struct Ready {
    std::mutex lock;
    std::condition_variable changed;
    int count = 0;
    void Add() {
        std::lock_guard<std::mutex> hold(lock);
        ++count;
        changed.notify_all();
    }
    void WaitFor(int n) {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return count >= n; });
    }
};

struct ClientResult {
    uint64_t frames = 0;
    double rate = 0;
    std::vector<int64_t> latencies;
};

void Client(uint16_t port, const char *bus, Ready &ready, ClientResult &result) {
    std::string why;
    net::SocketId socket = net::Connect("127.0.0.1", port, why);
    const std::string open = std::string("< open ") + bus + " >< rawmode >";
    net::Io io;
    net::Send(socket, open.data(), open.size(), io, why);
    MessageSplitter input;
    std::string message;
    char chunk[65536];
    int oks = 0;
    int64_t first = 0, last = 0;
    for (;;) {
        while (input.Take(message) == MessageSplitter::Next::Message) {
            Frame frame;
            int64_t stamp;
            if (message == "< ok >" && ++oks == 2) ready.Add();
            if (!ParseFrameMessage(message, frame, stamp)) continue;
            int64_t fed = 0;
            for (int b = 0; b < 8; ++b) fed |= static_cast<int64_t>(frame.data[b]) << (8 * b);
            last = Now();
            if (result.frames++ == 0) first = fed;
            result.latencies.push_back(last - fed);
        }
        if (!net::WaitReadable(socket, 1500)) break;
        const size_t n = net::Receive(socket, chunk, sizeof chunk, io, why);
        if (io != net::Io::Done) break;
        input.Feed(chunk, n);
    }
    net::Close(socket);
    if (result.frames > 1) result.rate = result.frames / ((last - first) / 1e9);
}

double ThreadCpu(pthread_t thread) {
    clockid_t clock;
    timespec t{};
    if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &t) != 0) return 0;
    return t.tv_sec + t.tv_nsec / 1e9;
}

double Percentile(std::vector<int64_t> &values, double p) {
    if (values.empty()) return 1e9;
    const size_t k = std::min(values.size() - 1, static_cast<size_t>(p * values.size()));
    std::nth_element(values.begin(), values.begin() + k, values.end());
    return values[k] / 1e9;
}

}  // namespace

int main(int argc, char **argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    KELPOSIM_Reset();
    const int32_t device = KELPOSIM_Plug(0x0C41, 0x12345678);
    KELPOSIM_SetWired(device, 0);
    uint16_t slot = 0;
    if (KELPO_ScanDevice() != RC_OK || KELPO_OpenDevice(&slot, 0x0C41, 0x12345678) != RC_OK) {
        std::fprintf(stderr, "kelpo_serve_bench: the simulated logger cannot be opened\n");
        return 1;
    }
    const double direct = DirectRate(slot, device, seconds);

    KelpoApi api;
    api.WaitCANRxMsg = KELPO_WaitCANRxMsg;
    api.GetCANRxMsg = KELPO_GetCANRxMsg;
    api.SetCANTxMsg = KELPO_SetCANTxMsg;
    api.WaitCANTxRoom = KELPO_WaitCANTxRoom;
    api.GetCANRxLostCount = KELPO_GetCANRxLostCount;
    api.CANTimeToDateTime = KELPO_CANTimeToDateTime;
    net::Waker waker;
    BusPort bus1(api, slot, 1, "12345678-1", waker), bus2(api, slot, 2, "12345678-2", waker);
    bus1.Pair(&bus2);
    ServeOptions options;
    options.listen = {kLoopback, 0};
    options.quiet = true;
    Server server(api, options, {&bus1, &bus2}, waker);
    const uint16_t port = server.Listen().port;
    bus1.Start();
    bus2.Start();
    std::thread network([&] { server.Run(); });

    bool within = true;
    auto row = [&](const std::string &name, double ratio) {
        std::printf("%-66s %8.3f\n", name.c_str(), ratio);
        within = within && ratio <= 1.0;
    };
    for (int clients : {1, 4, 16}) {
        std::vector<ClientResult> results(clients);
        std::vector<std::thread> threads;
        Ready ready;
        for (int c = 0; c < clients; ++c) {
            threads.emplace_back(Client, port, c % 2 ? "12345678-2" : "12345678-1", std::ref(ready),
                                 std::ref(results[c]));
        }
        ready.WaitFor(clients);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // past the pause after "< ok >"
        uint64_t fed = 0;
        const double cpuBefore = ThreadCpu(network.native_handle());
        const Clock::time_point start = Clock::now();
        Feed(device, seconds, fed);
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        const double cpu = ThreadCpu(network.native_handle()) - cpuBefore;
        for (std::thread &t : threads) t.join();
        double slowest = 1e12;
        uint64_t lost = 0;
        std::vector<int64_t> latencies;
        for (ClientResult &r : results) {
            slowest = std::min(slowest, r.rate);
            lost += fed - std::min(fed, r.frames);
            latencies.insert(latencies.end(), r.latencies.begin(), r.latencies.end());
        }
        char name[128];
        std::snprintf(name, sizeof name, "serve, %2d clients: %.0f frames/s each (direct %.0f), %llu lost", clients,
                      slowest, direct, static_cast<unsigned long long>(lost));
        row(name, lost == 0 ? 0.9 / (slowest / direct) : 1.0 + lost);
        const double median = Percentile(latencies, 0.5), p99 = Percentile(latencies, 0.99);
        std::snprintf(name, sizeof name, "serve, %2d clients: latency median %.2f ms", clients, median * 1e3);
        row(name, median / 0.002);
        std::snprintf(name, sizeof name, "serve, %2d clients: latency p99 %.2f ms", clients, p99 * 1e3);
        row(name, p99 / 0.002);
        std::snprintf(name, sizeof name, "serve, %2d clients: network thread %.1f %% of a core, %.2f %% a client",
                      clients, cpu / wall * 100, cpu / wall * 100 / clients);
        row(name, cpu / wall / clients / 0.1);
    }
    server.Stop();
    network.join();
    server.Shutdown(std::chrono::milliseconds(100));
    bus1.StopFetching();
    bus2.StopFetching();
    KELPO_CloseDevice(slot);
    bus1.Join();
    bus2.Join();
    KELPOSIM_Reset();
    return within ? 0 : 1;
}
