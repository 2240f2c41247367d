// kernel_hid_bench.cpp - the library's exchanges over the kernel's HID stack, measured
// in the QEMU guest over uhid and over a USB gadget (usbhid): command round trip
// (median and 99th percentile), transmit frames/s with the queue kept full, and receive
// frames/s with the logger sending at its interrupt endpoint's rate and none lost.
// Each figure is printed with the bound it must stay within and their ratio (1.0 or
// less is within); the exit status is 1 when a bound is exceeded or a frame was lost.
// Run by scripts/qemu-tests --bench (and so by scripts/bench).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "line_process.h"
#include "quorix_kelpo.h"
#include "tests/support/numbered_frames.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

std::string HexText(uint32_t value) {
    char text[16];
    snprintf(text, sizeof text, "%x", value);
    return text;
}

struct Row {
    std::string name;
    double value;
    double bound;
    bool higherIsBetter;
};

bool failed = false;
std::vector<Row> rows;

void Add(const std::string &name, double value, double bound, bool higherIsBetter) {
    rows.push_back({name, value, bound, higherIsBetter});
}

void Fail(const std::string &why) {
    fprintf(stderr, "kernel_hid_bench: %s\n", why.c_str());
    failed = true;
}

// One logger of the given device program, opened in a slot.
class OpenLogger {
public:
    explicit OpenLogger(const std::string &program) : devices_(ProgramFolder() + "/" + program) {
        std::istringstream answer(devices_.Ask("create 6e3d c41 BE7C"));
        std::string ok;
        answer >> ok >> id_;
        if (ok != "ok") Fail("cannot make a logger: " + answer.str());
        Ask("wired " + std::to_string(id_) + " 0");
        Ask("pace " + std::to_string(id_) + " 0");  // the streams run above any CAN bus's rate
        KELPO_ScanDevice();
        if (KELPO_OpenDevice(&slot_, 0x0C41, 0xBE7C) != RC_OK) Fail("cannot open the logger");
    }
    ~OpenLogger() { KELPO_CloseDevice(slot_); }
    std::string Ask(const std::string &verb) { return devices_.Ask(verb); }
    std::string Logger(const std::string &verb, const std::string &args) {
        return devices_.Ask(verb + " " + std::to_string(id_) + " " + args);
    }
    uint16_t Slot() const { return slot_; }

private:
    LineProcess devices_;
    int id_ = -1;
    uint16_t slot_ = 0xFFFF;
};

void CommandRoundTrip(OpenLogger &logger, const std::string &label) {
    uint16_t version = 0;
    for (int i = 0; i < 20; ++i) KELPO_GetFwVer(logger.Slot(), &version);  // warm up
    std::vector<double> us;
    for (int i = 0; i < 200; ++i) {
        auto start = Clock::now();
        if (KELPO_GetFwVer(logger.Slot(), &version) != RC_OK) Fail(label + ": a command failed");
        us.push_back(Seconds(start, Clock::now()) * 1e6);
    }
    std::sort(us.begin(), us.end());
    Add(label + " command round trip median (us)", us[us.size() / 2], 3000, false);
    Add(label + " command round trip p99 (us)", us[us.size() * 99 / 100], 10000, false);
}

// Frames queued as fast as the transmit ring takes them for two seconds, until the
// logger has them all.
void Transmit(OpenLogger &logger, const std::string &label) {
    const uint8_t data[8] = {};
    uint64_t queued = 0, arrived = 0;
    auto start = Clock::now(), stop = start + std::chrono::seconds(2);
    while (Clock::now() < stop) {
        if (KELPO_SetCANTxMsg(logger.Slot(), 1, 0, 0x123, 0, 8, data) == RC_OK) ++queued;
        else std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    auto limit = Clock::now() + std::chrono::seconds(20);
    while (arrived < queued && Clock::now() < limit) {
        std::string answer = logger.Logger("count", "1");
        arrived += answer.size() > 3 ? std::stoull(answer.substr(3), nullptr, 16) : 0;
        if (arrived < queued) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (arrived != queued) Fail(label + ": " + std::to_string(queued - arrived) + " frames did not arrive");
    Add(label + " transmit (frames/s)", (double)arrived / Seconds(start, Clock::now()), 20000, true);
}

// The logger sends numbered frames 42 to a report, one report per millisecond (the
// interrupt endpoint's interval) or as fast as the device takes them; every frame must
// come in, in order.
void Receive(OpenLogger &logger, const std::string &label, uint32_t periodUs) {
    const uint32_t frames = 42 * 2000;
    uint32_t fetched = 0, outOfStep = 0;
    auto start = Clock::now();
    logger.Logger("stream", "1 " + HexText(frames) + " 0 " + HexText(periodUs) + " 2a");
    auto limit = start + std::chrono::seconds(30);
    while (fetched < frames && Clock::now() < limit) {
        uint8_t aux, extended, remote, length, bytes[8];
        uint32_t identifier, minute, second;
        int32_t result = KELPO_GetCANRxMsg(logger.Slot(), 1, &aux, &extended, &identifier, &remote, &length, bytes,
                                           &minute, &second);
        if (result == RC_RX_EMPTY) {
            KELPO_WaitCANRxMsg(logger.Slot(), 1, 100);
            continue;
        }
        uint32_t n = fetched++;
        if (numbered::Le32(bytes) != n || second != n) ++outOfStep;
    }
    double seconds = Seconds(start, Clock::now());
    uint32_t lost = 0;
    KELPO_GetCANRxLostCount(logger.Slot(), 1, &lost);
    if (fetched != frames || outOfStep || lost)
        Fail(label + ": received " + std::to_string(fetched) + " of " + std::to_string(frames) + ", " +
             std::to_string(outOfStep) + " out of step, " + std::to_string(lost) + " dropped");
    Add(label + " receive, none lost (frames/s)", fetched / seconds, 30000, true);
}

}  // namespace

int main() {
    struct {
        const char *label, *program;
        uint32_t receivePeriodUs;  // uhid takes input at once: pace it as USB would
    } transports[] = {{"uhid", "kelpo_uhid_logger", 1000}, {"gadget", "kelpo_gadget_logger", 0}};
    for (const auto &transport : transports) {
        OpenLogger logger(transport.program);
        CommandRoundTrip(logger, transport.label);
        Transmit(logger, transport.label);
        Receive(logger, transport.label, transport.receivePeriodUs);
    }
    printf("%-48s %12s %12s %8s\n", "measure", "value", "bound", "ratio");
    for (const Row &row : rows) {
        double ratio = row.higherIsBetter ? row.bound / row.value : row.value / row.bound;
        if (ratio > 1.0) failed = true;
        printf("%-48s %12.0f %12.0f %8.3f\n", row.name.c_str(), row.value, row.bound, ratio);
    }
    return failed ? 1 : 0;
}
