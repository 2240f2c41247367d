// session.cpp - scanning, choosing and opening loggers for the commands, and
// queueing frames with a bounded wait for room.
#include "base/session.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <thread>

#include "base/frame_transfer.h"
#include "formats/frame_text.h"
#include "formats/number_text.h"
#include "host/tool_platform.h"

namespace kelpo {

namespace {

constexpr auto kDrainTime = std::chrono::milliseconds(100);
constexpr auto kFullTimeout = std::chrono::milliseconds(2000);
constexpr auto kRoomWaitSlice = std::chrono::milliseconds(20);

bool AllDecimal(const std::string &text) {
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return !text.empty();
}

// Ctrl-C comes on a thread of its own; it may close only a slot whose one call in
// progress is a wait, the one call the library allows to run across a close. Each
// slot has at most one waiting thread (dump's readers wait on a slot each).
std::mutex waitMutex;
KelpoApi *waitingApi = nullptr;
bool waitingOn[KELPO_MAX_SLOTS] = {};
bool waitsEnded[KELPO_MAX_SLOTS] = {};         // EndWaits: no wait starts on the slot
bool closedByInterrupt[KELPO_MAX_SLOTS] = {};  // or closed to end a wait (EndWaits)
bool closedToEndWait[KELPO_MAX_SLOTS] = {};

// Called with waitMutex held.
void CloseWaitingSlot(uint16_t slot) {
    waitingApi->CloseDevice(slot);
    closedByInterrupt[slot] = true;
    waitingOn[slot] = false;
}

void EndWaitOnInterrupt() {
    std::lock_guard<std::mutex> lock(waitMutex);
    for (uint16_t slot = 0; slot < KELPO_MAX_SLOTS; ++slot) {
        if (waitingOn[slot]) CloseWaitingSlot(slot);
    }
}

bool ClosedByInterrupt(uint16_t slot) {
    std::lock_guard<std::mutex> lock(waitMutex);
    return slot < KELPO_MAX_SLOTS && closedByInterrupt[slot];
}

}  // namespace

std::string LoggerName(const ListedLogger &logger) {
    char text[40];
    std::snprintf(text, sizeof text, "logger %08X", static_cast<unsigned>(logger.serialNumber));
    return text;
}

ToolFailure NoLoggerFound() {
    const std::string nodes = UnopenableLoggerNodes();
    if (nodes.empty()) return ToolFailure("no logger found: the scan listed none");
    return ToolFailure("no logger found that you may open: " + nodes +
                       "; install the udev rule 60-quorix-kelpo.rules into /etc/udev/rules.d/ (then run udevadm "
                       "control --reload and udevadm trigger, or plug the logger in again) and add yourself to "
                       "the plugdev group");
}

Session::~Session() {
    CloseAll();
}

const std::vector<ListedLogger> &Session::Loggers(bool rescan) {
    if (scanned_ && !rescan) return loggers_;
    int32_t result = api_.ScanDevice();
    if (result == LINK_ENUM_FAILED)
        throw ToolFailure("scanning for loggers: the HID interfaces cannot be enumerated, 0x4");
    CheckResult(api_, result, "scanning for loggers");
    uint16_t productIds[255];
    uint32_t serialNumbers[255];
    uint8_t count = api_.ListDevice(productIds, serialNumbers);
    loggers_.clear();
    for (uint8_t i = 0; i < count; ++i) loggers_.push_back({productIds[i], serialNumbers[i]});
    scanned_ = true;
    return loggers_;
}

ListedLogger Session::Resolve(const std::string &device) {
    // Up to three decimal digits: a list position; else up to eight hexadecimal digits.
    const bool byPosition = !device.empty() && device.size() <= 3 && AllDecimal(device);
    uint32_t serial = 0;
    size_t digits = device.size() - (device.size() > 2 && device[0] == '0' && (device[1] | 0x20) == 'x' ? 2 : 0);
    if (!device.empty() && !byPosition && (digits > 8 || !ReadHex(device, 0xFFFFFFFF, serial))) {
        throw UsageError("bad device '" + device +
                         "' (a list position such as 0, or a serial number in hexadecimal such as 12345678)");
    }
    const std::vector<ListedLogger> &list = Loggers();
    if (list.empty()) throw NoLoggerFound();
    if (device.empty()) return list.front();
    if (byPosition) {
        size_t position = std::stoul(device);
        if (position >= list.size()) {
            throw ToolFailure("no logger at list position " + device + " (" + std::to_string(list.size()) +
                              " listed, from position 0)");
        }
        return list[position];
    }
    for (const ListedLogger &logger : list) {
        if (logger.serialNumber == serial) return logger;
    }
    char text[80];
    std::snprintf(text, sizeof text, "no logger with serial number %08X is listed", static_cast<unsigned>(serial));
    throw ToolFailure(text);
}

uint16_t Session::Open(const std::string &device, ListedLogger *opened) {
    ListedLogger logger = Resolve(device);
    if (opened != nullptr) *opened = logger;
    std::lock_guard<std::mutex> lock(openMutex_);
    for (const OpenLogger &entry : open_) {
        if (entry.logger.productId == logger.productId && entry.logger.serialNumber == logger.serialNumber) {
            return entry.slot;
        }
    }
    uint16_t slot = 0;
    CheckResult(api_, api_.OpenDevice(&slot, logger.productId, logger.serialNumber), "opening " + LoggerName(logger));
    open_.push_back({logger, slot, {}, false});
    return slot;
}

void Session::NoteQueued(uint16_t slot) {
    std::lock_guard<std::mutex> lock(openMutex_);
    for (OpenLogger &entry : open_) {
        if (entry.slot == slot) {
            entry.queued = true;
            entry.lastQueued = std::chrono::steady_clock::now();
        }
    }
}

void Session::AwaitQueued(uint16_t slot) {
    std::chrono::steady_clock::time_point until{};
    {
        std::lock_guard<std::mutex> lock(openMutex_);
        for (const OpenLogger &entry : open_) {
            if (entry.slot == slot && entry.queued) until = entry.lastQueued + kDrainTime;
        }
    }
    std::this_thread::sleep_until(until);
}

bool Session::TxLostCount(uint16_t slot, uint8_t port, uint32_t &lost) {
    if (api_.GetCANTxLostCount == nullptr) return false;
    CheckResult(api_, api_.GetCANTxLostCount(slot, port, &lost),
                "reading the transmit losses of port " + std::to_string(port));
    return true;
}

void Session::CloseAll() {
    std::lock_guard<std::mutex> lock(openMutex_);
    for (const OpenLogger &entry : open_) {
        if (entry.closed || ClosedByInterrupt(entry.slot)) continue;
        // The library sends queued frames from its writer thread; closing at once
        // would discard the ones still waiting.
        if (entry.queued) std::this_thread::sleep_until(entry.lastQueued + kDrainTime);
        api_.CloseDevice(entry.slot);
    }
    open_.clear();
}

void Session::EndWaits(uint16_t slot) {
    if (slot >= KELPO_MAX_SLOTS) return;
    std::lock_guard<std::mutex> lock(waitMutex);
    waitsEnded[slot] = true;
    if (waitingOn[slot]) {
        CloseWaitingSlot(slot);
        closedToEndWait[slot] = true;
    }
}

void Session::ResumeWaits(uint16_t slot) {
    if (slot >= KELPO_MAX_SLOTS) return;
    {
        std::lock_guard<std::mutex> lock(waitMutex);
        waitsEnded[slot] = false;
        if (!closedToEndWait[slot]) return;
        // Closed to end its wait: forgotten, so that the next Open opens the logger again.
        closedToEndWait[slot] = false;
        closedByInterrupt[slot] = false;
    }
    std::lock_guard<std::mutex> openLock(openMutex_);
    open_.erase(std::remove_if(open_.begin(), open_.end(), [slot](const OpenLogger &e) { return e.slot == slot; }),
                open_.end());
}

void Session::CatchInterrupt() {
    {
        std::lock_guard<std::mutex> lock(waitMutex);
        waitingApi = &api_;
    }
    kelpo::CatchInterrupt(EndWaitOnInterrupt);
}

Session::Waited Session::WaitForFrames(uint16_t slot, uint8_t port, std::chrono::steady_clock::time_point deadline) {
    using Clock = std::chrono::steady_clock;
    for (;;) {
        if (Interrupted()) return Waited::Interrupted;
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return Waited::Timeout;
        uint32_t timeoutMs = KELPO_WAIT_FOREVER;
        if (deadline != Clock::time_point::max()) {
            // Rounded up, so that a wait never ends just before its deadline.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            timeoutMs = static_cast<uint32_t>(std::min<decltype(left)>(left, KELPO_WAIT_FOREVER - 1));
        }
        if (api_.WaitCANRxMsg == nullptr) {
            // A library without the wait: look again every few milliseconds.
            if (Gone(slot)) return Waited::Gone;
            PauseUnlessInterrupted(std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(5)));
            return Interrupted() ? Waited::Interrupted : Waited::Frames;
        }
        {
            std::lock_guard<std::mutex> lock(waitMutex);
            if (Interrupted()) return Waited::Interrupted;
            if (slot < KELPO_MAX_SLOTS && waitsEnded[slot]) return Waited::Ended;
            if (slot < KELPO_MAX_SLOTS) waitingOn[slot] = true;
        }
        int32_t result = api_.WaitCANRxMsg(slot, port, timeoutMs);
        {
            std::lock_guard<std::mutex> lock(waitMutex);
            if (slot < KELPO_MAX_SLOTS) waitingOn[slot] = false;
            if (slot < KELPO_MAX_SLOTS && waitsEnded[slot]) return Waited::Ended;
        }
        if (Interrupted()) return Waited::Interrupted;
        if (result == RC_OK) return Waited::Frames;
        if (result == kLoggerGone) return Waited::Gone;
        if (result != RC_RX_EMPTY) CheckResult(api_, result, "waiting for received frames");
    }
}

bool Session::Gone(uint16_t slot) {
    uint8_t state = 1;
    return api_.GetDeviceState != nullptr && api_.GetDeviceState(slot, &state) == RC_OK && state == 0;
}

std::string Session::GoneLogger() {
    std::lock_guard<std::mutex> lock(openMutex_);
    for (const OpenLogger &entry : open_) {
        if (!entry.closed && !ClosedByInterrupt(entry.slot) && Gone(entry.slot)) return LoggerName(entry.logger);
    }
    return "";
}

bool Session::ReopenGone(uint16_t goneSlot, uint16_t &slot) {
    ListedLogger logger;
    {
        std::lock_guard<std::mutex> lock(openMutex_);
        auto entry = std::find_if(open_.begin(), open_.end(), [&](const OpenLogger &e) { return e.slot == goneSlot; });
        if (entry == open_.end()) return false;
        if (!entry->closed) {
            // Its listing stays in use while the slot is open; closed, the scan lists the
            // logger afresh once it is back.
            for (uint8_t port = 1; port <= 2; ++port) {
                uint32_t lost = 0;
                if (api_.GetCANRxLostCount != nullptr && api_.GetCANRxLostCount(goneSlot, port, &lost) == RC_OK)
                    entry->lostBefore[port] += lost;
            }
            api_.CloseDevice(goneSlot);
            entry->closed = true;
        }
        logger = entry->logger;
    }
    if (api_.ScanDevice() != RC_OK) return false;
    uint16_t productIds[256];
    uint32_t serialNumbers[256];
    const uint8_t count = api_.ListDevice(productIds, serialNumbers);
    bool listed = false;
    for (uint8_t i = 0; i < count; ++i) {
        listed = listed || (productIds[i] == logger.productId && serialNumbers[i] == logger.serialNumber);
    }
    uint16_t opened = 0;
    if (!listed || api_.OpenDevice(&opened, logger.productId, logger.serialNumber) != RC_OK) return false;
    {
        std::lock_guard<std::mutex> lock(waitMutex);
        closedByInterrupt[opened] = false;
        closedToEndWait[opened] = false;
    }
    std::lock_guard<std::mutex> lock(openMutex_);
    for (OpenLogger &entry : open_) {
        if (entry.slot == goneSlot && entry.closed) {
            entry.slot = opened;
            entry.closed = false;
        }
    }
    slot = opened;
    return true;
}

bool Session::LostCount(uint16_t slot, uint8_t port, uint32_t &lost) {
    if (api_.GetCANRxLostCount == nullptr) return false;
    if (ClosedByInterrupt(slot)) return true;  // the count as last read
    uint32_t before = 0;
    {
        std::lock_guard<std::mutex> lock(openMutex_);
        for (const OpenLogger &entry : open_) {
            if (entry.slot != slot || port > 2) continue;
            before = entry.lostBefore[port];
            if (entry.closed) {
                lost = before;
                return true;
            }
        }
    }
    uint32_t now = 0;
    CheckResult(api_, api_.GetCANRxLostCount(slot, port, &now),
                "reading the lost-frame count of port " + std::to_string(port));
    lost = before + now;
    return true;
}

Queued QueueFrame(Session &session, uint16_t slot, uint8_t port, const Frame &frame) {
    const auto start = std::chrono::steady_clock::now();
    bool waited = false;
    for (;;) {
        int32_t result = QueueTxFrame(session.Api(), slot, port, frame);
        // A failed write of an earlier report is told with the next frame, which is
        // queued all the same; the frames it carried are the transmit losses.
        if (result == RC_OK || result == RC_LINK_BASE + LINK_WRITE_FAILED) {
            session.NoteQueued(slot);
            return waited ? Queued::AfterFull : Queued::AtOnce;
        }
        if (result == kLoggerGone) return Queued::Gone;
        const std::string what = "queueing " + FormatFrame(frame) + " for port " + std::to_string(port);
        if (result != RC_TX_FULL) CheckResult(session.Api(), result, what);
        waited = true;
        if (Interrupted()) return Queued::Interrupted;
        const auto left = kFullTimeout - (std::chrono::steady_clock::now() - start);
        if (left <= std::chrono::steady_clock::duration::zero()) {
            CheckResult(session.Api(), result, what + " (full for 2000 ms)");
        }
        if (session.Api().WaitCANTxRoom == nullptr) {
            // A library without the wait for room: try again in a millisecond.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        // The wait ends as soon as the packer frees room; its slices bound how long
        // Ctrl-C waits to be seen, since the slot stays open for the drain.
        const auto slice = std::min<std::chrono::steady_clock::duration>(left, kRoomWaitSlice);
        const int32_t room = session.Api().WaitCANTxRoom(
            slot, port, static_cast<uint32_t>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
        if (room == kLoggerGone) return Queued::Gone;
        if (room != RC_OK && room != RC_TX_FULL) CheckResult(session.Api(), room, "waiting for room to queue");
    }
}

}  // namespace kelpo
