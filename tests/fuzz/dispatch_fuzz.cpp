// dispatch_fuzz.cpp - whole 1024-byte packets from a logger into the receive
// dispatcher, with fetches, counts and clears through the exports in between. A model
// of the two receive rings and the answer mailbox checks every frame that comes out:
// its fields, its order, nothing lost, nothing made up, the ring limit, the count of
// frames dropped at that limit and what a wait without waiting says.
//
// Input: a sequence of operations, each an opcode byte and its arguments.
#include <array>
#include <cstring>
#include <deque>

#include "buffers/device_buffers.h"
#include "buffers/dispatch.h"
#include "fuzz_check.h"
#include "link/link_slots.h"
#include "protocol/exchange_state.h"
#include "protocol/packet.h"
#include "quorix_kelpo.h"

namespace {

constexpr uint16_t kSlot = 3;
constexpr size_t kRecord = 24;
constexpr size_t kRingRecords = 102399;  // the most frames a port's buffer holds
constexpr size_t kRingSlots = 102400;    // record positions in the ring
constexpr unsigned kMaxRepeats = 2600;   // dispatches per input: enough to fill a ring

using Record = std::array<uint8_t, kRecord>;

struct Model {
    std::deque<Record> ports[2];
    uint32_t lost[2];  // records dropped for want of room
};

uint32_t Le32(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// What the model expects a packet to do.
void ModelDispatch(Model &model, const uint8_t *packet) {
    if (packet[0] != PK_DATA) return;
    unsigned code = packet[2] | packet[3] << 8;
    if (code != 0x10 && code != 0x11) return;
    size_t length = packet[4] | packet[5] << 8;
    if (length > PACKET_MAX_BYTES - PACKET_HEADER_BYTES) length = PACKET_MAX_BYTES - PACKET_HEADER_BYTES;
    size_t records = length / kRecord;
    std::deque<Record> &ring = model.ports[code - 0x10];
    if (records == 0) return;
    if (ring.size() + records > kRingRecords) {  // dropped whole
        model.lost[code - 0x10] += (uint32_t)records;
        return;
    }
    for (size_t i = 0; i < records; i++) {
        Record r;
        std::memcpy(r.data(), packet + PACKET_HEADER_BYTES + i * kRecord, kRecord);
        ring.push_back(r);
    }
}

void CheckMailbox(const uint8_t *packet) {
    ExchangeState &exchange = exchangeStates[kSlot];
    bool answer = packet[0] == PK_ACK || packet[0] == PK_NAK;
    FUZZ_CHECK(exchange.mailboxReady.load() == (answer ? 1 : 0), "kind 0x%02X", packet[0]);
    if (!answer) return;
    size_t n = PACKET_HEADER_BYTES + (packet[4] | packet[5] << 8);
    if (n > PACKET_MAX_BYTES) n = PACKET_MAX_BYTES;
    FUZZ_CHECK(std::memcmp(exchange.mailbox, packet, n) == 0, "answer of %zu bytes stored wrongly", n);
    exchange.mailboxReady.store(0);
}

void Dispatch(Model &model, const uint8_t *packet) {
    DispatchPacket(kSlot, packet);
    ModelDispatch(model, packet);
    CheckMailbox(packet);
}

// Port byte: mostly 1 or 2, sometimes a bad one.
uint8_t PortOf(uint8_t b) {
    switch (b & 3) {
    case 0: return 1;
    case 1: return 2;
    default: return (b >> 2) == 1 || (b >> 2) == 2 ? 0 : (uint8_t)(b >> 2);
    }
}

void CheckCount(const Model &model, uint8_t port) {
    uint32_t count = 0xDEADBEEF;
    int32_t rc = KELPO_GetCANRxMsgCount(kSlot, port, &count);
    if (port != 1 && port != 2) {
        FUZZ_CHECK(rc == RC_BAD_PORT && count == 0xDEADBEEF, "port %u: rc 0x%X", port, (unsigned)rc);
        return;
    }
    FUZZ_CHECK(rc == RC_OK, "rc 0x%X", (unsigned)rc);
    FUZZ_CHECK(count == model.ports[port - 1].size(), "port %u: count %u, model %zu", port, count,
               model.ports[port - 1].size());
    uint32_t lost = 0xDEADBEEF;
    rc = KELPO_GetCANRxLostCount(kSlot, port, &lost);
    FUZZ_CHECK(rc == RC_OK && lost == model.lost[port - 1], "port %u: lost count %u, model %u", port, lost,
               model.lost[port - 1]);
}

// A wait that does not wait says whether a frame waits on the port (0: on either).
void CheckWait(const Model &model, uint8_t port) {
    int32_t rc = KELPO_WaitCANRxMsg(kSlot, port, 0);
    if (port > 2) {
        FUZZ_CHECK(rc == RC_BAD_PORT, "wait on port %u: 0x%X", port, (unsigned)rc);
        return;
    }
    bool waiting = port == 0 ? !model.ports[0].empty() || !model.ports[1].empty() : !model.ports[port - 1].empty();
    FUZZ_CHECK(rc == (waiting ? RC_OK : RC_RX_EMPTY), "wait on port %u: 0x%X", port, (unsigned)rc);
}

// Fetches one frame and checks it against the oldest record of the model.
void FetchOne(Model &model, uint8_t port) {
    uint8_t aux = 0xEE, extended = 0xEE, remote = 0xEE, length = 0xEE, data[8];
    uint32_t identifier = 0xEEEEEEEE, stampMinute = 0xEEEEEEEE, stampSecond = 0xEEEEEEEE;
    std::memset(data, 0xEE, sizeof data);
    int32_t rc = KELPO_GetCANRxMsg(kSlot, port, &aux, &extended, &identifier, &remote, &length, data, &stampMinute,
                                   &stampSecond);
    bool untouched = aux == 0xEE && extended == 0xEE && remote == 0xEE && length == 0xEE && identifier == 0xEEEEEEEE &&
                     stampMinute == 0xEEEEEEEE && stampSecond == 0xEEEEEEEE;
    if (port != 1 && port != 2) {
        FUZZ_CHECK(rc == RC_BAD_PORT && untouched, "port %u: rc 0x%X", port, (unsigned)rc);
        return;
    }
    std::deque<Record> &ring = model.ports[port - 1];
    if (ring.empty()) {
        FUZZ_CHECK(rc == RC_RX_EMPTY && untouched, "port %u: rc 0x%X from an empty buffer", port, (unsigned)rc);
        return;
    }
    FUZZ_CHECK(rc == RC_OK, "port %u: rc 0x%X with %zu frames waiting", port, (unsigned)rc, ring.size());
    const Record r = ring.front();
    ring.pop_front();
    uint32_t idWord = Le32(&r[0]), lenWord = Le32(&r[4]);
    unsigned dlc = lenWord & 0xF;
    FUZZ_CHECK(aux == (lenWord >> 24) && extended == (idWord >> 31) && remote == ((idWord >> 30) & 1) &&
                   identifier == (idWord & 0x1FFFFFFF) && length == dlc,
               "port %u: fields of idWord 0x%08X lenWord 0x%08X", port, idWord, lenWord);
    FUZZ_CHECK(stampMinute == Le32(&r[16]) && stampSecond == Le32(&r[20]), "port %u: time stamp", port);
    for (unsigned i = 0; i < 8; i++) {
        uint8_t want = i < dlc ? r[8 + i] : 0xEE;
        FUZZ_CHECK(data[i] == want, "port %u: data byte %u is 0x%02X, not 0x%02X (length code %u)", port, i, data[i],
                   want, dlc);
    }
}

void Clear(Model &model, uint8_t port) {
    int32_t rc = KELPO_ClearCANRxBuf(kSlot, port);
    if (port != 1 && port != 2) {
        FUZZ_CHECK(rc == RC_BAD_PORT, "port %u: rc 0x%X", port, (unsigned)rc);
        return;
    }
    FUZZ_CHECK(rc == RC_OK, "rc 0x%X", (unsigned)rc);
    model.ports[port - 1].clear();
}

// Places an empty ring's read and write positions anywhere, as earlier traffic would
// have left them, so that records straddle the ring's end.
void MoveEmptyRing(const Model &model, uint8_t port, uint32_t position) {
    if (port != 1 && port != 2) return;
    if (!model.ports[port - 1].empty()) return;
    ByteRing &ring = port == 1 ? deviceBuffers[kSlot].rx[0] : deviceBuffers[kSlot].rx[1];
    ring.readOffset = ring.writeOffset = (uint32_t)((position % kRingSlots) * kRecord);
}

void OtherSlots(FuzzInput &in) {
    uint16_t slot = (uint16_t)(in.Word() % 12);
    if (slot == kSlot) return;
    uint32_t count = 0xDEADBEEF;
    int32_t want = RC_LINK_BASE + (slot >= KELPO_MAX_SLOTS ? LINK_BAD_SLOT : LINK_NOT_OPEN);
    int32_t rc = KELPO_GetCANRxMsgCount(slot, 1, &count);
    FUZZ_CHECK(rc == want && count == 0xDEADBEEF, "slot %u: rc 0x%X", slot, (unsigned)rc);
    FUZZ_CHECK(KELPO_ClearCANRxBuf(slot, 0) == want, "slot %u: clear", slot);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    LinkSlot &slot = linkSlots[kSlot];
    PlatformLockCreate(&slot.queueLock);
    slot.slotIndex = kSlot;
    slot.isOpen.store(1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput in(data, size);
    static Model model;
    model.ports[0].clear();
    model.ports[1].clear();
    model.lost[0] = model.lost[1] = 0;
    ClearDeviceBuffers(&deviceBuffers[kSlot]);

    uint8_t packet[PACKET_MAX_BYTES] = {};
    unsigned repeats = 0;
    while (in.More()) {
        switch (in.Byte() % 7) {
        case 0:
            in.Bytes(packet, sizeof packet);
            Dispatch(model, packet);
            break;
        case 1: {
            unsigned n = 1 + in.Byte() * 16u;
            for (unsigned i = 0; i < n && repeats < kMaxRepeats; i++, repeats++) Dispatch(model, packet);
            break;
        }
        case 2: {
            uint8_t port = PortOf(in.Byte());
            unsigned n = in.Byte();
            for (unsigned i = 0; i < n; i++) FetchOne(model, port);
            break;
        }
        case 3: Clear(model, PortOf(in.Byte())); break;
        case 4: {
            uint8_t b = in.Byte();
            CheckCount(model, PortOf(b));
            CheckWait(model, (b & 0x80) ? 0 : PortOf(b));
            break;
        }
        case 5: {
            uint8_t port = PortOf(in.Byte());
            MoveEmptyRing(model, port, in.Long());
            break;
        }
        default: OtherSlots(in); break;
        }
    }
    // Everything the model holds comes out, in order, and then nothing more.
    for (uint8_t port = 1; port <= 2; port++) {
        CheckCount(model, port);
        while (!model.ports[port - 1].empty()) FetchOne(model, port);
        FetchOne(model, port);
    }
    return 0;
}
