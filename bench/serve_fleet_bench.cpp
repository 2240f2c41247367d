// serve_fleet_bench.cpp - kelpo serve's server with eight simulated loggers, both ports
// of each at their ceiling (21,276 frames a second a port, 340,416 in all, in packets
// of 42 fed on a deadline), and four clients on each of the sixteen buses (64 clients,
// 1.36 million frame messages a second). The server runs in a child process with the
// simulator, the clients here, so that the child's CPU and memory are the server's
// (with the simulated loggers' feed and the library's threads).
// Printed, each as a ratio to its bound (1.0 or less is within it): the frames every
// client got in order against the frames fed (bound: all of them, none dropped or out
// of order), the server's CPU (bound: two cores), and its resident memory at the end
// (bound: 64 MiB above its size before the clients came; fast clients keep their
// output queues near empty).
//   kelpo_serve_fleet_bench [seconds]   (default 3)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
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

constexpr int kLoggers = 8;
constexpr int kClientsPerBus = 4;
constexpr double kPortCeiling = 21276;  // frames a second
constexpr int kPacket = 42;
constexpr uint32_t kFirstSerial = 0x12345600;

std::string BusName(int logger, int port) {
    char name[24];
    std::snprintf(name, sizeof name, "%08X-%d", static_cast<unsigned>(kFirstSerial + logger), port);
    return name;
}

// Packets of numbered frames into both ports of every logger, on a deadline; returns the
// frames fed to each port.
uint64_t Feed(const std::vector<int32_t> &devices, double seconds) {
    const int packets = static_cast<int>(seconds * kPortCeiling / kPacket);
    const auto interval =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kPacket / kPortCeiling));
    std::vector<uint8_t> records(24 * kPacket);
    const Clock::time_point start = Clock::now();
    for (int p = 0; p < packets; ++p) {
        std::this_thread::sleep_until(start + p * interval);
        for (int32_t device : devices) {
            for (uint8_t port = 1; port <= 2; ++port) {
                for (int i = 0; i < kPacket; ++i) {
                    uint8_t *r = &records[24 * i];
                    const uint32_t id = 0x100 * port, sequence = static_cast<uint32_t>(p * kPacket + i);
                    for (int b = 0; b < 4; ++b) r[b] = static_cast<uint8_t>(id >> (8 * b));
                    r[4] = 4, r[5] = r[6] = r[7] = 0;
                    for (int b = 0; b < 4; ++b) r[8 + b] = static_cast<uint8_t>(sequence >> (8 * b));
                    std::fill(r + 12, r + 24, 0);
                }
                KELPOSIM_Receive(device, port, records.data(), kPacket);
            }
        }
    }
    return static_cast<uint64_t>(packets) * kPacket;
}

// The child: the loggers, the server, the feed when the parent asks for it.
[[noreturn]] void RunServer(int toParent, int fromParent, double seconds) {
    KELPOSIM_Reset();
    std::vector<int32_t> devices;
    std::vector<uint16_t> slots;
    for (int i = 0; i < kLoggers; ++i) {
        devices.push_back(KELPOSIM_Plug(0x0C41, kFirstSerial + i));
        KELPOSIM_SetWired(devices.back(), 0);
    }
    KELPO_ScanDevice();
    for (int i = 0; i < kLoggers; ++i) {
        uint16_t slot = 0;
        if (KELPO_OpenDevice(&slot, 0x0C41, kFirstSerial + i) != RC_OK) _exit(1);
        slots.push_back(slot);
    }
    KelpoApi api;
    api.WaitCANRxMsg = KELPO_WaitCANRxMsg;
    api.GetCANRxMsg = KELPO_GetCANRxMsg;
    api.SetCANTxMsg = KELPO_SetCANTxMsg;
    api.WaitCANTxRoom = KELPO_WaitCANTxRoom;
    api.GetCANRxLostCount = KELPO_GetCANRxLostCount;
    api.CANTimeToDateTime = KELPO_CANTimeToDateTime;
    net::Waker waker;
    std::vector<std::unique_ptr<BusPort>> buses;
    std::vector<BusPort *> ports;
    for (int i = 0; i < kLoggers; ++i) {
        for (int port = 1; port <= 2; ++port) {
            buses.push_back(std::make_unique<BusPort>(api, slots[i], port, BusName(i, port), waker));
            ports.push_back(buses.back().get());
        }
        buses[buses.size() - 2]->Pair(buses.back().get());
    }
    ServeOptions options;
    options.listen = {kLoopback, 0};
    options.quiet = true;
    Server server(api, options, ports, waker);
    const uint16_t port = server.Listen().port;
    for (auto &bus : buses) bus->Start();
    std::thread network([&] { server.Run(); });
    if (write(toParent, &port, sizeof port) != sizeof port) _exit(1);
    char go = 0;
    if (read(fromParent, &go, 1) != 1) _exit(1);
    const uint64_t fed = Feed(devices, seconds);
    if (write(toParent, &fed, sizeof fed) != sizeof fed) _exit(1);
    if (read(fromParent, &go, 1) != 1) _exit(1);  // the clients are done
    server.Stop();
    network.join();
    server.Shutdown(std::chrono::milliseconds(100));
    for (auto &bus : buses) bus->StopFetching();
    for (uint16_t slot : slots) KELPO_CloseDevice(slot);
    for (auto &bus : buses) bus->Join();
    _exit(0);
}

struct ClientResult {
    uint64_t inOrder = 0;  // frames with the next sequence number
    uint64_t wrong = 0;    // frames out of order, or with a gap before them
    bool ready = false;
};

void Client(uint16_t port, std::string bus, ClientResult &result, std::atomic<int> &ready) {
    std::string why;
    net::SocketId socket = net::Connect("127.0.0.1", port, why);
    if (socket == net::kNoSocket) return;
    const std::string open = "< open " + bus + " >< rawmode >";
    net::Io io;
    net::Send(socket, open.data(), open.size(), io, why);
    MessageSplitter input;
    std::string message;
    std::vector<char> chunk(1 << 16);
    int oks = 0;
    uint32_t next = 0;
    for (;;) {
        while (input.Take(message) == MessageSplitter::Next::Message) {
            if (message == "< ok >" && ++oks == 2) ++ready;
            Frame frame;
            int64_t stamp;
            if (!ParseFrameMessage(message, frame, stamp)) continue;
            const uint32_t sequence = frame.data[0] | frame.data[1] << 8 | frame.data[2] << 16 | frame.data[3] << 24;
            if (sequence == next) {
                ++result.inOrder;
            } else {
                ++result.wrong;
            }
            next = sequence + 1;
        }
        if (!net::WaitReadable(socket, 2000)) break;
        const size_t n = net::Receive(socket, chunk.data(), chunk.size(), io, why);
        if (io != net::Io::Done) break;
        input.Feed(chunk.data(), n);
    }
    net::Close(socket);
}

// The child's CPU seconds (user and system) and resident KiB, from /proc.
double ProcessCpu(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::vector<std::string> fields;
    std::string field;
    for (size_t i = close + 2; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field += text[i];
        }
    }
    if (fields.size() < 13) return 0;
    return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / sysconf(_SC_CLK_TCK);
}

double ResidentMiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, 6, "VmRSS:") == 0) return std::atof(line.c_str() + 6) / 1024;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0) return 1;
    const pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) RunServer(up[1], down[0], seconds);
    uint16_t port = 0;
    if (read(up[0], &port, sizeof port) != sizeof port) {
        std::fprintf(stderr, "kelpo_serve_fleet_bench: the server did not start\n");
        return 1;
    }
    const double idleMiB = ResidentMiB(child);
    std::vector<ClientResult> results(kLoggers * 2 * kClientsPerBus);
    std::vector<std::thread> clients;
    std::atomic<int> ready{0};
    for (size_t c = 0; c < results.size(); ++c) {
        const int bus = static_cast<int>(c / kClientsPerBus);
        clients.emplace_back(Client, port, BusName(bus / 2, bus % 2 + 1), std::ref(results[c]), std::ref(ready));
    }
    while (ready.load() < static_cast<int>(results.size())) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // past the pause after "< ok >"
    const double cpuBefore = ProcessCpu(child);
    const Clock::time_point start = Clock::now();
    const char go = 1;
    uint64_t fed = 0;
    if (write(down[1], &go, 1) != 1 || read(up[0], &fed, sizeof fed) != sizeof fed) return 1;
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = ProcessCpu(child) - cpuBefore;
    for (std::thread &t : clients) t.join();
    const double residentMiB = ResidentMiB(child);
    if (write(down[1], &go, 1) != 1) return 1;
    int status = 0;
    waitpid(child, &status, 0);

    uint64_t short_ = 0, wrong = 0;
    for (const ClientResult &r : results) {
        short_ += fed - std::min(fed, r.inOrder);
        wrong += r.wrong;
    }
    bool within = true;
    auto row = [&](const std::string &name, double ratio) {
        std::printf("%-74s %8.3f\n", name.c_str(), ratio);
        within = within && ratio <= 1.0;
    };
    char name[160];
    std::snprintf(name, sizeof name, "serve fleet, %zu clients: %llu frames each, %llu missing, %llu out of order",
                  results.size(), static_cast<unsigned long long>(fed), static_cast<unsigned long long>(short_),
                  static_cast<unsigned long long>(wrong));
    row(name, short_ + wrong == 0 ? 0.0 : 1.0 + static_cast<double>(short_ + wrong));
    std::snprintf(name, sizeof name, "serve fleet: server CPU %.0f %% of a core (%.0f frame messages/s out)",
                  cpu / wall * 100, fed * results.size() / wall);
    row(name, cpu / wall / 2.0);
    std::snprintf(name, sizeof name, "serve fleet: server resident %.1f MiB (%.1f idle)", residentMiB, idleMiB);
    row(name, (residentMiB - idleMiB) / 64.0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::printf("serve fleet: the server's process ended with status %d\n", status);
        within = false;
    }
    return within ? 0 : 1;
}
