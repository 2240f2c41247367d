// sim_ops_fuzz.cpp - sequences of calls and logger traffic against the simulator
// build, with its threads: injected packets of any kind, received records, settings
// commands (also refused and late answers), fetches, sends and clears on one open
// slot. A model of the receive buffers, the logger's settings and the frames on their
// way out checks every result, every fetched frame and every frame the logger sent.
//
// Input: a sequence of operations, each an opcode byte and its arguments.
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include "fuzz_check.h"
#include "quorix_kelpo_sim.h"

namespace {

using Clock = std::chrono::steady_clock;
using Record = std::array<uint8_t, 24>;
using TxRecord = std::array<uint8_t, 16>;

constexpr uint16_t kProduct = 0x0C41;
constexpr uint32_t kSerial = 0x5EED0001;
constexpr auto kPatience = std::chrono::seconds(5);  // for anything the threads must deliver

int32_t device = -1;
uint16_t slot = 0xFFFF;

struct PortSettings {
    uint16_t mode1, mode2;
    uint32_t baud1, baud2;
    uint8_t filter;
    uint32_t filter1, filter2;
};

// The frames queued on a port, split at every clear of its transmit buffer, and the
// frames the logger received from it. Of the frames queued before a clear, those the
// link had taken by then are sent and the rest dropped: a prefix of each part.
struct PortTransmit {
    std::vector<std::vector<TxRecord>> parts{1};
    std::vector<TxRecord> sent;
};

struct Model {
    std::deque<Record> rx[2];
    PortTransmit tx[2];
    PortSettings ports[2];
    int answerMode = 0;  // 0 normal, 1 refusals, 3 late answers
    uint8_t refusal = 0;
    uint32_t marker = 0;
    unsigned resets = 0;  // module resets queued by this input

    void ResetSettings() {
        ports[0] = {1, 0, 500000, 875, 0, 0, 0};
        ports[1] = {1, 0, 250000, 875, 0, 0, 0};
    }
};

Model model;
// KELPO_FUZZ_TRACE set: every operation and frame is printed, to follow a failing input.
const bool trace = std::getenv("KELPO_FUZZ_TRACE") != nullptr;
#define TRACE(...) (trace ? (void)std::fprintf(stderr, __VA_ARGS__) : (void)0)

uint32_t Le32(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

void PutLe32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

uint8_t PortOf(uint8_t b) {
    return (b & 7) == 7 ? (uint8_t)(b >> 3) : (uint8_t)(1 + (b & 1));
}
bool GoodPort(uint8_t port) {
    return port == 1 || port == 2;
}

uint32_t Waiting(uint8_t port) {
    uint32_t count = 0;
    int32_t rc = KELPO_GetCANRxMsgCount(slot, port, &count);
    FUZZ_CHECK(rc == RC_OK, "count: 0x%X", (unsigned)rc);
    return count;
}

// Everything the logger sent has been dispatched: the port's count reaches the model's.
void AwaitReceived(uint8_t port) {
    Clock::time_point deadline = Clock::now() + kPatience;
    for (;;) {
        uint32_t count = Waiting(port);
        FUZZ_CHECK(count <= model.rx[port - 1].size(), "port %u: %u frames, model %zu", port, count,
                   model.rx[port - 1].size());
        if (count == model.rx[port - 1].size()) return;
        FUZZ_CHECK(Clock::now() < deadline, "port %u: %u of %zu frames arrived", port, count,
                   model.rx[port - 1].size());
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

// A numbered record the logger forwards on port 1; once it is counted, every packet
// injected before it has been dispatched.
void Barrier() {
    Record r{};
    PutLe32(&r[0], 0x80000000u | 0x1ABCDE);
    PutLe32(&r[4], 8);
    PutLe32(&r[8], ++model.marker);
    FUZZ_CHECK(KELPOSIM_Receive(device, 1, r.data(), 1) == 0, "marker");
    model.rx[0].push_back(r);
    AwaitReceived(1);
    AwaitReceived(2);
}

void ModelInjected(const uint8_t *packet) {
    unsigned code = packet[2] | packet[3] << 8;
    if (packet[0] != 0x3A || (code != 0x10 && code != 0x11)) return;
    size_t length = packet[4] | packet[5] << 8;
    if (length > 1018) length = 1018;
    for (size_t i = 0; i < length / 24; i++) {
        Record r;
        std::memcpy(r.data(), packet + 6 + 24 * i, 24);
        model.rx[code - 0x10].push_back(r);
    }
}

void Inject(FuzzInput &in) {
    uint8_t packet[1024];
    size_t length = in.Word() % 1025;
    in.Bytes(packet, length);
    std::memset(packet + length, 0, sizeof packet - length);
    FUZZ_CHECK(KELPOSIM_Inject(device, packet, (uint32_t)length) == 0, "inject");
    ModelInjected(packet);
    // A stray answer must be in the mailbox before the next command clears it.
    if (packet[0] == 0x21 || packet[0] == 0x3F) Barrier();
}

void Receive(FuzzInput &in) {
    uint8_t port = (uint8_t)(1 + (in.Byte() & 1));
    unsigned n = in.Byte() % 100;
    std::vector<uint8_t> records(24 * n);
    in.Bytes(records.data(), records.size());
    FUZZ_CHECK(KELPOSIM_Receive(device, port, records.data(), n) == 0, "receive");
    for (unsigned i = 0; i < n; i++) {
        Record r;
        std::memcpy(r.data(), &records[24 * i], 24);
        model.rx[port - 1].push_back(r);
    }
}

void FetchOne(uint8_t port) {
    uint8_t aux = 0xEE, extended = 0xEE, remote = 0xEE, length = 0xEE, data[8];
    uint32_t identifier = 0xEEEEEEEE, stampMinute = 0xEEEEEEEE, stampSecond = 0xEEEEEEEE;
    std::memset(data, 0xEE, sizeof data);
    int32_t rc =
        KELPO_GetCANRxMsg(slot, port, &aux, &extended, &identifier, &remote, &length, data, &stampMinute, &stampSecond);
    if (!GoodPort(port)) {
        FUZZ_CHECK(rc == RC_BAD_PORT && length == 0xEE, "port %u: 0x%X", port, (unsigned)rc);
        return;
    }
    std::deque<Record> &ring = model.rx[port - 1];
    if (ring.empty()) {
        FUZZ_CHECK(rc == RC_RX_EMPTY && length == 0xEE, "port %u: 0x%X from an empty buffer", port, (unsigned)rc);
        return;
    }
    FUZZ_CHECK(rc == RC_OK, "port %u: 0x%X with %zu waiting", port, (unsigned)rc, ring.size());
    Record r = ring.front();
    ring.pop_front();
    uint32_t idWord = Le32(&r[0]), lenWord = Le32(&r[4]);
    unsigned dlc = lenWord & 0xF;
    FUZZ_CHECK(aux == lenWord >> 24 && extended == idWord >> 31 && remote == ((idWord >> 30) & 1) &&
                   identifier == (idWord & 0x1FFFFFFF) && length == dlc && stampMinute == Le32(&r[16]) &&
                   stampSecond == Le32(&r[20]),
               "port %u: fields of %08X %08X", port, idWord, lenWord);
    for (unsigned i = 0; i < 8; i++)
        FUZZ_CHECK(data[i] == (i < dlc ? r[8 + i] : 0xEE), "port %u: data byte %u", port, i);
}

void Fetch(FuzzInput &in) {
    uint8_t port = PortOf(in.Byte());
    unsigned n = in.Byte() % 64;
    if (GoodPort(port)) {
        AwaitReceived(port);
        // With every frame in, a wait that does not wait says whether one waits.
        int32_t rc = KELPO_WaitCANRxMsg(slot, port, 0);
        FUZZ_CHECK(rc == (model.rx[port - 1].empty() ? RC_RX_EMPTY : RC_OK), "wait on port %u: 0x%X", port,
                   (unsigned)rc);
    }
    for (unsigned i = 0; i < n; i++) FetchOne(port);
}

void ClearReceived(FuzzInput &in) {
    uint8_t port = PortOf(in.Byte());
    if (GoodPort(port)) AwaitReceived(port);
    int32_t rc = KELPO_ClearCANRxBuf(slot, port);
    FUZZ_CHECK(rc == (GoodPort(port) ? RC_OK : RC_BAD_PORT), "clear port %u: 0x%X", port, (unsigned)rc);
    if (GoodPort(port)) {
        model.rx[port - 1].clear();
        FUZZ_CHECK(Waiting(port) == 0, "port %u not empty after its clear", port);
    }
}

// Outputs are written, and settings stored, only by an answer that is no refusal.
bool Wrote(int32_t rc) {
    return rc == RC_OK && model.answerMode != 1;
}

void Command(FuzzInput &in) {
    uint8_t which = in.Byte() % 12;
    uint8_t port = PortOf(in.Byte());
    uint32_t a = in.Long(), b = in.Long();
    bool portCommand = which >= 4;
    int32_t want = model.answerMode == 1 ? model.refusal : RC_OK;
    if (portCommand && !GoodPort(port)) want = RC_BAD_PORT;
    const PortSettings *settings = GoodPort(port) ? &model.ports[port - 1] : nullptr;
    int32_t rc = 0;
    switch (which) {
    case 0: {
        uint16_t version = 0xEEEE;
        rc = KELPO_GetFwVer(slot, &version);
        FUZZ_CHECK(version == (Wrote(rc) ? 0x0103 : 0xEEEE), "firmware version %04X", version);
        break;
    }
    case 1: {
        float battery = -1;
        rc = KELPO_GetRTCBattery(slot, &battery);
        FUZZ_CHECK(battery == (Wrote(rc) ? 3.0f : -1.0f), "battery %f", (double)battery);
        break;
    }
    case 2: {
        uint32_t status = 0xEEEEEEEE;
        rc = KELPO_GetModuleStatus(slot, &status);
        FUZZ_CHECK(status == (Wrote(rc) ? 0u : 0xEEEEEEEEu), "status %08X", status);
        break;
    }
    case 3: rc = (a & 1) ? KELPO_SetLED(slot, (uint8_t)b) : KELPO_SetQCLedFlag(slot, (uint8_t)b); break;
    case 4: {
        uint16_t m1 = 0xEEEE, m2 = 0xEEEE;
        rc = KELPO_GetCANOPMode(slot, port, &m1, &m2);
        FUZZ_CHECK(Wrote(rc) ? m1 == settings->mode1 && m2 == settings->mode2 : m1 == 0xEEEE && m2 == 0xEEEE,
                   "mode words %04X %04X", m1, m2);
        break;
    }
    case 5:
        rc = KELPO_SetCANOPMode(slot, port, (uint16_t)a, (uint16_t)b);
        if (Wrote(rc)) model.ports[port - 1].mode1 = (uint16_t)a, model.ports[port - 1].mode2 = (uint16_t)b;
        break;
    case 6: {
        uint32_t w1 = 0xEEEEEEEE, w2 = 0xEEEEEEEE;
        rc = KELPO_GetCANBaudSP(slot, port, &w1, &w2);
        FUZZ_CHECK(Wrote(rc) ? w1 == settings->baud1 && w2 == settings->baud2 : w1 == 0xEEEEEEEE && w2 == 0xEEEEEEEE,
                   "bit-rate words %u %u", w1, w2);
        break;
    }
    case 7:
        rc = KELPO_SetCANBaudSP(slot, port, a, b);
        if (Wrote(rc)) model.ports[port - 1].baud1 = a, model.ports[port - 1].baud2 = b;
        break;
    case 8: {
        uint8_t f = 0xEE;
        uint32_t w1 = 0xEEEEEEEE, w2 = 0xEEEEEEEE;
        rc = KELPO_GetCANFilter(slot, port, &f, &w1, &w2);
        FUZZ_CHECK(Wrote(rc) ? f == settings->filter && w1 == settings->filter1 && w2 == settings->filter2
                             : f == 0xEE && w1 == 0xEEEEEEEE && w2 == 0xEEEEEEEE,
                   "filter %02X %08X %08X", f, w1, w2);
        break;
    }
    case 9:
        rc = KELPO_SetCANFilter(slot, port, (uint8_t)(a >> 24), a, b);
        if (Wrote(rc))
            model.ports[port - 1] = {
                settings->mode1, settings->mode2, settings->baud1, settings->baud2, (uint8_t)(a >> 24), a, b};
        break;
    case 10: {
        uint8_t baudSW = 0xEE;
        rc = KELPO_GetCANBaudSW(slot, port, &baudSW);
        FUZZ_CHECK(baudSW == (Wrote(rc) ? (port == 1 ? 6 : 5) : 0xEE), "BaudSW %u", baudSW);
        break;
    }
    default:
        // Queued without an answer; the commands after it reach the logger after it.
        rc = KELPO_ResetModule(slot);
        want = RC_OK;
        model.resets++;
        if (rc == RC_OK) model.ResetSettings();
        break;
    }
    // Resets return at once, so a run of them can fill the slot's output queue of 8.
    bool queueFull = rc == RC_LINK_BASE + LINK_QUEUE_FULL && model.resets >= 7 && want != RC_BAD_PORT;
    FUZZ_CHECK(rc == want || queueFull, "command %u on port %u: 0x%X, expected 0x%X", which, port, (unsigned)rc,
               (unsigned)want);
}

TxRecord TxOf(uint8_t extended, uint32_t identifier, uint8_t remote, uint8_t length, const uint8_t *data) {
    TxRecord r{};
    uint32_t idWord = extended ? (identifier & 0x1FFFFFFF) | 0x80000000u : identifier & 0x7FF;
    if (remote) idWord |= 0x40000000u;
    unsigned n = length > 8 ? 8 : length;
    PutLe32(&r[0], idWord);
    PutLe32(&r[4], n);
    std::memcpy(&r[8], data, n);
    return r;
}

void Send(FuzzInput &in) {
    uint8_t port = PortOf(in.Byte());
    unsigned n = in.Byte() % 160;
    for (unsigned i = 0; i < n; i++) {
        uint8_t flags = in.Byte();
        uint32_t identifier = in.Long();
        uint8_t length = in.Byte() % 20, data[8];
        in.Bytes(data, sizeof data);
        int32_t rc = KELPO_SetCANTxMsg(slot, port, flags & 1, identifier, flags & 2, length, data);
        if (!GoodPort(port)) {
            FUZZ_CHECK(rc == RC_BAD_PORT, "send on port %u: 0x%X", port, (unsigned)rc);
            return;
        }
        std::vector<TxRecord> &part = model.tx[port - 1].parts.back();
        if (rc == RC_TX_FULL) {
            FUZZ_CHECK(part.size() >= 127, "full with %zu frames queued since the last clear", part.size());
            continue;
        }
        FUZZ_CHECK(rc == RC_OK, "send: 0x%X", (unsigned)rc);
        part.push_back(TxOf(flags & 1, identifier, flags & 2, length, data));
        TRACE("queued on port %u: %08X\n", port, Le32(&part.back()[0]));
    }
}

void ClearTransmit(FuzzInput &in) {
    uint8_t port = PortOf(in.Byte());
    int32_t rc = KELPO_ClearCANTxBuf(slot, port);
    FUZZ_CHECK(rc == (GoodPort(port) ? RC_OK : RC_BAD_PORT), "clear transmit port %u: 0x%X", port, (unsigned)rc);
    TRACE("transmit buffer of port %u cleared\n", port);
    if (GoodPort(port)) model.tx[port - 1].parts.emplace_back();
}

void TakeTransmitted(uint8_t port) {
    TxRecord records[64];
    int32_t n;
    while ((n = KELPOSIM_TakeTransmitted(device, port, records[0].data(), 64)) > 0) {
        for (int32_t i = 0; i < n; i++) {
            TRACE("sent on port %u: %08X\n", port, Le32(&records[i][0]));
            model.tx[port - 1].sent.push_back(records[i]);
        }
    }
}

// What the logger received from the port is, in order, a prefix of every part but the
// last and then the whole last part: positions in the sent frames that the parts so
// far can reach, part by part.
void CheckTransmitted(uint8_t port) {
    const PortTransmit &t = model.tx[port - 1];
    std::vector<bool> reach(t.sent.size() + 1, false), next(t.sent.size() + 1);
    reach[0] = true;
    for (size_t p = 0; p < t.parts.size(); p++) {
        const std::vector<TxRecord> &part = t.parts[p];
        bool last = p + 1 == t.parts.size();
        std::fill(next.begin(), next.end(), false);
        for (size_t i = 0; i <= t.sent.size(); i++) {
            if (!reach[i]) continue;
            size_t k = 0;
            if (!last) next[i] = true;
            while (k < part.size() && i + k < t.sent.size() && t.sent[i + k] == part[k]) {
                k++;
                if (!last) next[i + k] = true;
            }
            if (last && k == part.size()) next[i + k] = true;
        }
        reach.swap(next);
    }
    FUZZ_CHECK(reach[t.sent.size()], "port %u: the %zu frames the logger got are not what was queued (%zu parts)", port,
               t.sent.size(), t.parts.size());
}

// Sends a marker frame and waits until the logger has it: every frame queued before
// it has then been sent or dropped. Then checks what was sent, and starts afresh.
void FlushTransmit(uint8_t port) {
    uint8_t data[8] = {};
    PutLe32(data, ++model.marker);
    Clock::time_point deadline = Clock::now() + kPatience;
    int32_t rc;
    while ((rc = KELPO_SetCANTxMsg(slot, port, 1, 0x1FFFFFFF, 0, 8, data)) == RC_TX_FULL) {
        FUZZ_CHECK(Clock::now() < deadline, "port %u stays full", port);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    FUZZ_CHECK(rc == RC_OK, "marker send: 0x%X", (unsigned)rc);
    TxRecord marker = TxOf(1, 0x1FFFFFFF, 0, 8, data);
    PortTransmit &t = model.tx[port - 1];
    t.parts.back().push_back(marker);
    for (;;) {
        TakeTransmitted(port);
        // Known by its identifier and number alone, so that a mangled marker is reported
        // by the check below rather than waited for.
        if (!t.sent.empty() && Le32(&t.sent.back()[0]) == Le32(&marker[0]) && Le32(&t.sent.back()[8]) == model.marker)
            break;
        FUZZ_CHECK(Clock::now() < deadline, "port %u: the marker frame was not sent", port);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    CheckTransmitted(port);
    t = PortTransmit();
}

void AnswerMode(FuzzInput &in) {
    uint8_t b = in.Byte();
    static const int kModes[3] = {0, 1, 3};
    model.answerMode = kModes[b % 3];
    uint32_t value = model.answerMode == 3 ? in.Byte() % 20 : in.Byte();
    model.refusal = (uint8_t)value;
    FUZZ_CHECK(KELPOSIM_SetAnswer(device, model.answerMode, value) == 0, "answer mode");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    KELPOSIM_Reset();
    device = KELPOSIM_Plug(kProduct, kSerial);
    KELPOSIM_SetWired(device, 0);
    FUZZ_CHECK(KELPO_ScanDevice() == 0, "scan");
    FUZZ_CHECK(KELPO_OpenDevice(&slot, kProduct, kSerial) == RC_OK, "open");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput in(data, size);
    // Each input starts from a logger at its defaults and empty buffers.
    FUZZ_CHECK(KELPOSIM_SetAnswer(device, 0, 0) == 0, "answer mode");
    model.answerMode = 0;
    model.resets = 0;
    FUZZ_CHECK(KELPO_ResetModule(slot) == RC_OK, "reset");
    model.ResetSettings();

    for (unsigned ops = 0; in.More() && ops < 64; ops++) {
        uint8_t op = in.Byte();
        TRACE("op %u\n", op % 10);
        switch (op % 10) {
        case 0: Inject(in); break;
        case 1: Receive(in); break;
        case 2: Fetch(in); break;
        case 3: ClearReceived(in); break;
        case 4:
        case 5: Command(in); break;
        case 6: Send(in); break;
        case 7: ClearTransmit(in); break;
        case 8: AnswerMode(in); break;
        default: TakeTransmitted(PortOf(in.Byte()) == 2 ? 2 : 1); break;
        }
    }
    // Everything still on its way arrives, and no more.
    KELPOSIM_SetAnswer(device, 0, 0);
    Barrier();
    for (uint8_t port = 1; port <= 2; port++) {
        while (!model.rx[port - 1].empty()) FetchOne(port);
        FetchOne(port);
        uint32_t lost = 1;
        FUZZ_CHECK(KELPO_GetCANRxLostCount(slot, port, &lost) == RC_OK && lost == 0, "port %u: %u frames lost", port,
                   lost);
        FlushTransmit(port);
    }
    return 0;
}
