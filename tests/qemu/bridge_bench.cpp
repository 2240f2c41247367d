// bridge_bench.cpp - frames a second through kelpo bridge in the QEMU guest, each way,
// as a ratio to the library's own throughput with the same uhid logger in the same
// run: interface to logger (frames written on vcan0 until the logger has sent them)
// beside frames queued with KELPO_SetCANTxMsg, and logger to interface (the logger's
// stream read from vcan0) beside the same stream fetched with KELPO_GetCANRxMsg. Each
// ratio is printed with the bound it must stay above and their ratio (1.0 or less is
// within); the exit status is 1 when a bound is missed or a frame was lost.
// Run by scripts/qemu-tests --bench (and so by scripts/bench).
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge_process.h"
#include "line_process.h"
#include "quorix_kelpo.h"
#include "tests/support/numbered_frames.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kTool = KELPO_TOOL;
constexpr auto kTransmitTime = std::chrono::seconds(2);
constexpr uint32_t kStreamFrames = 42 * 1000;  // a second of the logger at one report a millisecond
constexpr uint32_t kWindow = 500;              // frames on their way through the bridge

bool failed = false;

void Fail(const std::string &why) {
    fprintf(stderr, "bridge_bench: %s\n", why.c_str());
    failed = true;
}

double Seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

class Logger {
public:
    Logger() : devices_(ProgramFolder() + "/kelpo_uhid_logger") {
        std::istringstream answer(devices_.Ask("create 6e3d c41 BE7D"));
        std::string ok;
        answer >> ok >> id_;
        if (ok != "ok") Fail("cannot make a logger: " + answer.str());
        Ask("wired 0");
        Ask("pace 0");  // the stream runs above any CAN bus's rate: the link's rate is measured
    }
    std::string Ask(const std::string &verb) {
        std::istringstream words(verb);
        std::string first, rest;
        words >> first;
        std::getline(words, rest);
        return devices_.Ask(first + " " + std::to_string(id_) + rest);
    }
    // Frames the logger has sent on port 1 since the last call.
    uint64_t Sent() {
        std::string answer = Ask("count 1");
        return answer.size() > 3 ? std::stoull(answer.substr(3), nullptr, 16) : 0;
    }
    void Stream() {
        char args[64];
        snprintf(args, sizeof args, "stream 1 %x 0 3e8 2a", kStreamFrames);  // 42 a report, one a millisecond
        Ask(args);
    }

private:
    LineProcess devices_;
    int id_ = -1;
};

// Waits until the logger has sent queued frames in all; returns how many it has.
uint64_t AwaitSent(Logger &logger, uint64_t arrived, uint64_t queued) {
    auto limit = Clock::now() + std::chrono::seconds(20);
    while (arrived < queued && Clock::now() < limit) {
        arrived += logger.Sent();
        if (arrived < queued) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (arrived != queued) Fail(std::to_string(queued - arrived) + " queued frames were not sent");
    return arrived;
}

double DirectTransmit(Logger &logger, uint16_t slot) {
    uint8_t data[8];
    uint64_t queued = 0;
    auto start = Clock::now(), stop = start + kTransmitTime;
    while (Clock::now() < stop) {
        numbered::Data((uint32_t)queued, data);
        if (KELPO_SetCANTxMsg(slot, 1, 0, 0x123, 0, 8, data) == RC_OK) ++queued;
        else std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return (double)AwaitSent(logger, 0, queued) / Seconds(start);
}

double DirectReceive(Logger &logger, uint16_t slot) {
    uint32_t fetched = 0;
    auto start = Clock::now(), limit = start + std::chrono::seconds(30);
    logger.Stream();
    while (fetched < kStreamFrames && Clock::now() < limit) {
        uint8_t aux, extended, remote, length, bytes[8];
        uint32_t identifier, minute, second;
        int32_t result =
            KELPO_GetCANRxMsg(slot, 1, &aux, &extended, &identifier, &remote, &length, bytes, &minute, &second);
        if (result == RC_RX_EMPTY) {
            KELPO_WaitCANRxMsg(slot, 1, 100);
            continue;
        }
        if (numbered::Le32(bytes) != fetched++) Fail("the library fetched a frame out of step");
    }
    if (fetched != kStreamFrames) Fail("the library fetched " + std::to_string(fetched) + " frames of the stream");
    return fetched / Seconds(start);
}

// Frames written on the interface, a window of them on their way at a time.
double BridgedTransmit(Logger &logger, CanSocket &socket) {
    uint64_t sent = 0, arrived = 0;
    auto start = Clock::now(), stop = start + kTransmitTime;
    while (Clock::now() < stop) {
        while (sent - arrived < kWindow) {
            can_frame frame{};
            frame.can_id = 0x123;
            frame.len = 8;
            numbered::Data((uint32_t)sent, frame.data);
            if (!socket.Send(frame)) {
                Fail("writing on vcan0 failed");
                return 0;
            }
            ++sent;
        }
        arrived += logger.Sent();
    }
    return (double)AwaitSent(logger, arrived, sent) / Seconds(start);
}

double BridgedReceive(Logger &logger, CanSocket &socket) {
    uint32_t read = 0;
    auto start = Clock::now();
    logger.Stream();
    can_frame frame;
    while (read < kStreamFrames && socket.Receive(frame, 5000)) {
        if (numbered::Le32(frame.data) != read++) Fail("the bridge wrote a frame out of step");
    }
    if (read != kStreamFrames) Fail("vcan0 carried " + std::to_string(read) + " frames of the stream");
    return read / Seconds(start);
}

}  // namespace

int main() {
    Interfaces interfaces;
    if (!interfaces.Make("vcan0")) Fail("cannot make vcan0");
    Logger logger;
    double direct[2], bridged[2];  // transmit, receive
    {
        KELPO_ScanDevice();
        uint16_t slot = 0;
        if (KELPO_OpenDevice(&slot, 0x0C41, 0xBE7D) != RC_OK) Fail("cannot open the logger");
        direct[0] = DirectTransmit(logger, slot);
        direct[1] = DirectReceive(logger, slot);
        KELPO_CloseDevice(slot);
    }
    {
        Child bridge({kTool, "bridge", "1=vcan0"});
        if (!bridge.AwaitText(1, "(Ctrl-C ends it)\n", 20000)) Fail("the bridge did not start: " + bridge.Err());
        CanSocket socket("vcan0");
        bridged[0] = BridgedTransmit(logger, socket);
        bridged[1] = BridgedReceive(logger, socket);
        bridge.Signal(SIGTERM);
        if (bridge.Wait(20000) != 0) Fail("the bridge did not end cleanly: " + bridge.Err());
        if (bridge.Err().find(" not carried:") != std::string::npos) Fail("the bridge lost frames: " + bridge.Err());
    }
    const char *names[2] = {"bridge interface to logger, of direct", "bridge logger to interface, of direct"};
    const double bound = 0.5;  // at least half the library's own rate
    printf("%-48s %12s %12s %12s %8s\n", "measure", "bridge f/s", "direct f/s", "fraction", "ratio");
    for (int i = 0; i < 2; ++i) {
        double fraction = bridged[i] / direct[i];
        double ratio = bound / fraction;
        if (ratio > 1.0) failed = true;
        printf("%-48s %12.0f %12.0f %12.3f %8.3f\n", names[i], bridged[i], direct[i], fraction, ratio);
    }
    return failed ? 1 : 0;
}
