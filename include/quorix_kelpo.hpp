/*
 * quorix_kelpo.hpp - the C++17 interface of the QUORIX KELPO logger library, header-only
 * over the C functions of quorix_kelpo.h (link the same library; no other ABI): the
 * Logger here; the results, the values and the discovery in quorix_kelpo_types.hpp.
 *
 *     namespace kelpo = quorix::kelpo;
 *     for (const kelpo::Device &device : kelpo::scan()) {
 *         kelpo::Logger logger = kelpo::Logger::open(device);   // closed by its destructor
 *         kelpo::DateTime now = logger.clock();
 *         if (!logger.send(1, kelpo::Frame(0x123, {0xDE, 0xAD}), std::chrono::milliseconds(100))) {
 *             // the transmit buffer stayed full for 100 ms
 *         }
 *         while (std::optional<kelpo::Frame> frame = logger.receive(2, std::chrono::seconds(1))) {
 *             // frame->id, frame->data, frame->stamp.time.second, ...
 *         }
 *     }
 *
 * Errors. Every call that can fail comes twice: one throws quorix::kelpo::error (a
 * std::system_error whose code() holds the library's result in kelpo::result_category(),
 * what() the C function and KELPO_GetResultText), the other takes a std::error_code & as
 * its last argument, is noexcept and clears it on success. code() compares with the
 * result constants (e.code().value() == RC_TIMEOUT) and with kelpo::result
 * (e.code() == kelpo::result::timeout). A logger's refusal is its status byte, 1 to 255.
 * A call that fails returns a value-initialised result. A frame that does not arrive in
 * time (receive) or finds no room in time (send) is not an error: receive returns
 * std::nullopt and send false.
 *
 * Threads: the rules of quorix_kelpo.h, for these types:
 *   - scan(), Logger::open() and closing a Logger (its destructor, close(), a move
 *     assignment) take turns across the process; call them from any thread;
 *   - the settings methods of one Logger take turns in the library, in the order called,
 *     so several threads may use one Logger at once;
 *   - receive(), send(), pending(), state(), the lost counts and the clears run alongside
 *     everything else; two threads receiving from one port each get distinct frames;
 *   - close() may run while other threads wait in receive() or send() on the same
 *     Logger: their waits end with the error not_open. Destroying or moving a Logger
 *     while another thread uses it is not allowed, as for any C++ object.
 * receive() and send() allocate nothing, and they wait in the library (no polling).
 * Close every Logger before the library is unloaded (for a static Logger: before main
 * returns).
 */
#ifndef QUORIX_KELPO_HPP
#define QUORIX_KELPO_HPP

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "quorix_kelpo.h"
#include "quorix_kelpo_types.hpp"

#if defined(_MSC_VER)
#define QUORIX_KELPO_NOINLINE __declspec(noinline)
#else
#define QUORIX_KELPO_NOINLINE __attribute__((noinline))
#endif

namespace quorix::kelpo {

// ---- An open logger -----------------------------------------------------------------

// One logger open in one slot of the library; move-only, closed by its destructor. A
// Logger that is not open (default-made, moved from, closed, or a failed open through
// the error_code overload) fails every call with result::not_open.
class Logger {
public:
    Logger() noexcept = default;
    ~Logger() { close(); }
    Logger(const Logger &) = delete;
    Logger &operator=(const Logger &) = delete;
    Logger(Logger &&other) noexcept : slot_(other.slot_.exchange(kClosed)) {}
    Logger &operator=(Logger &&other) noexcept {
        if (this != &other) {
            close();
            slot_.store(other.slot_.exchange(kClosed), std::memory_order_relaxed);
        }
        return *this;
    }

    // Opens this logger (KELPO_OpenDevice) in the lowest free slot.
    static Logger open(const Device &device, std::error_code &code) noexcept {
        Logger logger;
        uint16_t slot = 0;
        if (detail::succeeded(KELPO_OpenDevice(&slot, device.product_id, device.serial_number), code)) {
            logger.slot_.store(slot, std::memory_order_relaxed);
        }
        return logger;
    }
    static Logger open(const Device &device) {
        std::error_code code;
        Logger logger = open(device, code);
        detail::check(code, "KELPO_OpenDevice");
        return logger;
    }
    // Scans (so that a logger plugged in or back since the last scan is found) and opens
    // the first listed logger with this serial number, of either product. None
    // attached: result::no_device; a failed scan: result::enum_failed.
    static Logger open(uint32_t serialNumber, std::error_code &code) {
        for (const Device &device : scan(code)) {
            if (device.serial_number == serialNumber) return open(device, code);
        }
        if (!code) code = make_error_code(result::no_device);
        return Logger();
    }
    static Logger open(uint32_t serialNumber) {
        std::error_code code;
        Logger logger = open(serialNumber, code);
        detail::check(code, code == result::enum_failed ? "KELPO_ScanDevice" : "KELPO_OpenDevice");
        return logger;
    }

    bool is_open() const noexcept { return slot_.load(std::memory_order_relaxed) != kClosed; }
    explicit operator bool() const noexcept { return is_open(); }
    // The slot index for the C functions; 0xFFFF when not open.
    uint16_t slot() const noexcept {
        int32_t slot = slot_.load(std::memory_order_relaxed);
        return slot == kClosed ? uint16_t{0xFFFF} : static_cast<uint16_t>(slot);
    }
    // Closes the logger (KELPO_CloseDevice): frames still waiting are discarded, waits
    // in receive() and send() end with result::not_open. Nothing when not open.
    void close() noexcept {
        int32_t slot = slot_.exchange(kClosed);
        if (slot != kClosed) KELPO_CloseDevice(static_cast<uint16_t>(slot));
    }

    // ---- Module settings: one request to the logger each, answered within 2000 ms.

    uint16_t firmware_version(std::error_code &code) const noexcept {
        uint16_t version = 0;
        return Call(code, [&](uint16_t s) { return KELPO_GetFwVer(s, &version); }) ? version : 0;
    }
    uint16_t firmware_version() const {
        return detail::Throwing("KELPO_GetFwVer", [&](std::error_code &c) { return firmware_version(c); });
    }

    DateTime clock(std::error_code &code) const noexcept {
        DateTime t;
        auto read = [&](uint16_t s) {
            return KELPO_GetRTCTime(s, &t.year, &t.month, &t.day, &t.hour, &t.minute, &t.second);
        };
        return Call(code, read) ? t : DateTime{};
    }
    DateTime clock() const {
        return detail::Throwing("KELPO_GetRTCTime", [&](std::error_code &c) { return clock(c); });
    }
    void set_clock(const DateTime &t, std::error_code &code) noexcept {
        Call(code, [&](uint16_t s) { return KELPO_SetRTCTime(s, t.year, t.month, t.day, t.hour, t.minute, t.second); });
    }
    void set_clock(const DateTime &t) {
        detail::Throwing("KELPO_SetRTCTime", [&](std::error_code &c) { return set_clock(t, c); });
    }

    // The clock's backup battery in volts.
    float battery(std::error_code &code) const noexcept {
        float volts = 0.0f;
        return Call(code, [&](uint16_t s) { return KELPO_GetRTCBattery(s, &volts); }) ? volts : 0.0f;
    }
    float battery() const {
        return detail::Throwing("KELPO_GetRTCBattery", [&](std::error_code &c) { return battery(c); });
    }

    uint32_t module_status(std::error_code &code) const noexcept {
        uint32_t status = 0;
        return Call(code, [&](uint16_t s) { return KELPO_GetModuleStatus(s, &status); }) ? status : 0;
    }
    uint32_t module_status() const {
        return detail::Throwing("KELPO_GetModuleStatus", [&](std::error_code &c) { return module_status(c); });
    }

    void set_led(uint8_t led, std::error_code &code) noexcept {
        Call(code, [&](uint16_t s) { return KELPO_SetLED(s, led); });
    }
    void set_led(uint8_t led) {
        detail::Throwing("KELPO_SetLED", [&](std::error_code &c) { return set_led(led, c); });
    }

    // The device list keeps the old number until a scan no longer finds the logger.
    void set_serial_number(uint32_t serial, std::error_code &code) noexcept {
        Call(code, [&](uint16_t s) { return KELPO_SetSN(s, serial); });
    }
    void set_serial_number(uint32_t serial) {
        detail::Throwing("KELPO_SetSN", [&](std::error_code &c) { return set_serial_number(serial, c); });
    }

    void set_qc_led_flag(uint8_t flag, std::error_code &code) noexcept {
        Call(code, [&](uint16_t s) { return KELPO_SetQCLedFlag(s, flag); });
    }
    void set_qc_led_flag(uint8_t flag) {
        detail::Throwing("KELPO_SetQCLedFlag", [&](std::error_code &c) { return set_qc_led_flag(flag, c); });
    }

    // Queues the module reset and returns at once; the Logger stays open.
    void reset(std::error_code &code) noexcept {
        Call(code, [&](uint16_t s) { return KELPO_ResetModule(s); });
    }
    void reset() {
        detail::Throwing("KELPO_ResetModule", [&](std::error_code &c) { return reset(c); });
    }

    // ---- Port settings (port 1 or 2; another is result::bad_port).

    uint8_t baud_sw(uint8_t port, std::error_code &code) const noexcept {
        uint8_t value = 0;
        return Call(code, [&](uint16_t s) { return KELPO_GetCANBaudSW(s, port, &value); }) ? value : 0;
    }
    uint8_t baud_sw(uint8_t port) const {
        return detail::Throwing("KELPO_GetCANBaudSW", [&](std::error_code &c) { return baud_sw(port, c); });
    }

    OpMode op_mode(uint8_t port, std::error_code &code) const noexcept {
        OpMode m;
        return Call(code, [&](uint16_t s) { return KELPO_GetCANOPMode(s, port, &m.mode1, &m.mode2); }) ? m : OpMode{};
    }
    OpMode op_mode(uint8_t port) const {
        return detail::Throwing("KELPO_GetCANOPMode", [&](std::error_code &c) { return op_mode(port, c); });
    }
    void set_op_mode(uint8_t port, const OpMode &m, std::error_code &code) noexcept {
        Call(code, [&](uint16_t s) { return KELPO_SetCANOPMode(s, port, m.mode1, m.mode2); });
    }
    void set_op_mode(uint8_t port, const OpMode &m) {
        detail::Throwing("KELPO_SetCANOPMode", [&](std::error_code &c) { return set_op_mode(port, m, c); });
    }

    // The port's two status words.
    WordPair can_status(uint8_t port, std::error_code &code) const noexcept {
        return ReadPair(KELPO_GetCANStatus, port, code);
    }
    WordPair can_status(uint8_t port) const {
        return detail::Throwing("KELPO_GetCANStatus", [&](std::error_code &c) { return can_status(port, c); });
    }

    // The user-defined bit-rate pair (UDefBaudSP).
    WordPair user_bit_rate(uint8_t port, std::error_code &code) const noexcept {
        return ReadPair(KELPO_GetCANUDefBaudSP, port, code);
    }
    WordPair user_bit_rate(uint8_t port) const {
        return detail::Throwing("KELPO_GetCANUDefBaudSP", [&](std::error_code &c) { return user_bit_rate(port, c); });
    }

    // The bit-rate pair in use (BaudSP).
    WordPair bit_rate(uint8_t port, std::error_code &code) const noexcept {
        return ReadPair(KELPO_GetCANBaudSP, port, code);
    }
    WordPair bit_rate(uint8_t port) const {
        return detail::Throwing("KELPO_GetCANBaudSP", [&](std::error_code &c) { return bit_rate(port, c); });
    }
    void set_bit_rate(uint8_t port, const WordPair &p, std::error_code &code) noexcept {
        Call(code, [&](uint16_t s) { return KELPO_SetCANBaudSP(s, port, p.word1, p.word2); });
    }
    void set_bit_rate(uint8_t port, const WordPair &p) {
        detail::Throwing("KELPO_SetCANBaudSP", [&](std::error_code &c) { return set_bit_rate(port, p, c); });
    }

    Filter filter(uint8_t port, std::error_code &code) const noexcept {
        Filter f;
        auto read = [&](uint16_t s) { return KELPO_GetCANFilter(s, port, &f.filter, &f.word1, &f.word2); };
        return Call(code, read) ? f : Filter{};
    }
    Filter filter(uint8_t port) const {
        return detail::Throwing("KELPO_GetCANFilter", [&](std::error_code &c) { return filter(port, c); });
    }
    void set_filter(uint8_t port, const Filter &f, std::error_code &code) noexcept {
        Call(code, [&](uint16_t s) { return KELPO_SetCANFilter(s, port, f.filter, f.word1, f.word2); });
    }
    void set_filter(uint8_t port, const Filter &f) {
        detail::Throwing("KELPO_SetCANFilter", [&](std::error_code &c) { return set_filter(port, f, c); });
    }

    // ---- Frames

    // Takes the port's oldest received frame, waiting up to timeout for one (0: do not
    // wait; kelpo::forever: no limit). std::nullopt when none came in time.
    std::optional<Frame> receive(uint8_t port, std::chrono::milliseconds timeout,
                                 std::error_code &code) const noexcept {
        return Receive(port, false, timeout, code);
    }
    std::optional<Frame> receive(uint8_t port, std::chrono::milliseconds timeout) const {
        return detail::Throwing("KELPO_GetCANRxMsg", [&](std::error_code &c) { return receive(port, timeout, c); });
    }
    // The same for either port, taking from the two in turn so that a busy port does
    // not hold the other up; Frame::port says which it came from.
    std::optional<Frame> receive_any(std::chrono::milliseconds timeout, std::error_code &code) const noexcept {
        return Receive(0, true, timeout, code);
    }
    std::optional<Frame> receive_any(std::chrono::milliseconds timeout) const {
        return detail::Throwing("KELPO_GetCANRxMsg", [&](std::error_code &c) { return receive_any(timeout, c); });
    }

    // Queues the frame for the logger to send on the port, waiting up to timeout for
    // room in its transmit buffer (0, the default: do not wait). false when the buffer
    // stayed full. result::write_failed: the frame was queued (true), but the slot's
    // last report write failed.
    [[nodiscard]] bool send(uint8_t port, const Frame &frame, std::chrono::milliseconds timeout,
                            std::error_code &code) noexcept {
        int32_t slot = slot_.load(std::memory_order_relaxed);
        if (NotOpen(slot, code)) return false;
        std::optional<detail::Deadline> deadline;
        for (;;) {
            int32_t rc = KELPO_SetCANTxMsg(static_cast<uint16_t>(slot), port, frame.extended, frame.id, frame.remote,
                                           frame.length, frame.data.data());
            if (rc == RC_OK || rc == RC_LINK_BASE + LINK_WRITE_FAILED) {
                detail::succeeded(rc, code);
                return true;
            }
            if (rc != RC_TX_FULL) return Failed(rc, code, false);
            if (!deadline) deadline.emplace(timeout);
            uint32_t left = deadline->left_ms();
            if (left == 0) break;
            rc = KELPO_WaitCANTxRoom(static_cast<uint16_t>(slot), port, left);
            if (rc == RC_TX_FULL) break;
            if (rc != RC_OK) return Failed(rc, code, false);
        }
        detail::clear(code);
        return false;
    }
    [[nodiscard]] bool send(uint8_t port, const Frame &frame, std::error_code &code) noexcept {
        return send(port, frame, std::chrono::milliseconds(0), code);
    }
    [[nodiscard]] bool send(uint8_t port, const Frame &frame,
                            std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) {
        std::error_code code;
        bool queued = send(port, frame, timeout, code);
        detail::check(code, "KELPO_SetCANTxMsg");
        return queued;
    }

    // Received frames waiting on the port (a snapshot).
    uint32_t pending(uint8_t port, std::error_code &code) const noexcept {
        uint32_t count = 0;
        return Call(code, [&](uint16_t s) { return KELPO_GetCANRxMsgCount(s, port, &count); }) ? count : 0;
    }
    uint32_t pending(uint8_t port) const {
        return detail::Throwing("KELPO_GetCANRxMsgCount", [&](std::error_code &c) { return pending(port, c); });
    }

    // Received frames of the port dropped for want of room since the logger was opened.
    uint32_t lost_frames(uint8_t port, std::error_code &code) const noexcept {
        uint32_t lost = 0;
        return Call(code, [&](uint16_t s) { return KELPO_GetCANRxLostCount(s, port, &lost); }) ? lost : 0;
    }
    uint32_t lost_frames(uint8_t port) const {
        return detail::Throwing("KELPO_GetCANRxLostCount", [&](std::error_code &c) { return lost_frames(port, c); });
    }

    // Frames of the port that send() queued and that were lost: their report's write
    // failed, or the logger went before they left.
    uint32_t lost_tx_frames(uint8_t port, std::error_code &code) const noexcept {
        uint32_t lost = 0;
        return Call(code, [&](uint16_t s) { return KELPO_GetCANTxLostCount(s, port, &lost); }) ? lost : 0;
    }
    uint32_t lost_tx_frames(uint8_t port) const {
        return detail::Throwing("KELPO_GetCANTxLostCount", [&](std::error_code &c) { return lost_tx_frames(port, c); });
    }

    // Whether the logger is still there (a call that fails says State::gone). Once it
    // has gone, receive() still hands out the frames received before; then it fails,
    // as send() does, with result::device_gone, and the settings with result::timeout.
    // The Logger stays open until it is closed.
    State state(std::error_code &code) const noexcept {
        uint8_t value = KELPO_DEVICE_PRESENT;
        if (!Call(code, [&](uint16_t s) { return KELPO_GetDeviceState(s, &value); })) return State{};
        return value == KELPO_DEVICE_GONE ? State::gone : State::present;
    }
    State state() const {
        return detail::Throwing("KELPO_GetDeviceState", [&](std::error_code &c) { return state(c); });
    }

    // Discards the port's received frames, or the frames it has waiting to be sent.
    void clear_rx(uint8_t port, std::error_code &code) noexcept {
        Call(code, [&](uint16_t s) { return KELPO_ClearCANRxBuf(s, port); });
    }
    void clear_rx(uint8_t port) {
        detail::Throwing("KELPO_ClearCANRxBuf", [&](std::error_code &c) { return clear_rx(port, c); });
    }
    void clear_tx(uint8_t port, std::error_code &code) noexcept {
        Call(code, [&](uint16_t s) { return KELPO_ClearCANTxBuf(s, port); });
    }
    void clear_tx(uint8_t port) {
        detail::Throwing("KELPO_ClearCANTxBuf", [&](std::error_code &c) { return clear_tx(port, c); });
    }

private:
    static constexpr int32_t kClosed = -1;

    static bool NotOpen(int32_t slot, std::error_code &code) noexcept {
        if (slot != kClosed) return false;
        code = make_error_code(result::not_open);
        return true;
    }
    template <typename T>
    static T Failed(int32_t rc, std::error_code &code, T value) noexcept {
        code = result_code(rc);
        return value;
    }

    // Runs one C call on the slot; true when it succeeded.
    template <typename Function>
    bool Call(std::error_code &code, Function function) const noexcept {
        int32_t slot = slot_.load(std::memory_order_relaxed);
        if (NotOpen(slot, code)) return false;
        return detail::succeeded(function(static_cast<uint16_t>(slot)), code);
    }

    WordPair ReadPair(int32_t (*read)(uint16_t, uint8_t, uint32_t *, uint32_t *), uint8_t port,
                      std::error_code &code) const noexcept {
        WordPair p;
        return Call(code, [&](uint16_t s) { return read(s, port, &p.word1, &p.word2); }) ? p : WordPair{};
    }

    // receive() of one port, or of either (port 0 for the wait). A frame waiting is
    // taken at once; only an empty port costs the wait's clock reads.
    std::optional<Frame> Receive(uint8_t port, bool either, std::chrono::milliseconds timeout,
                                 std::error_code &code) const noexcept {
        // One object returned on every path, so that it is built in the caller's place.
        std::optional<Frame> frame(std::in_place);
        int32_t slot = slot_.load(std::memory_order_relaxed);
        int32_t rc =
            slot == kClosed ? RC_LINK_BASE + LINK_NOT_OPEN : Take(static_cast<uint16_t>(slot), port, either, *frame);
        if (rc == RC_RX_EMPTY) rc = WaitAndTake(static_cast<uint16_t>(slot), port, either, timeout, *frame);
        if (rc != RC_OK) frame.reset();
        if (rc == RC_OK || rc == RC_RX_EMPTY) {
            detail::clear(code);
        } else {
            code = result_code(rc);
        }
        return frame;
    }

    int32_t Take(uint16_t slot, uint8_t port, bool either, Frame &frame) const noexcept {
        return either ? FetchEither(slot, frame) : Fetch(slot, port, frame);
    }

    // Waits for a frame until the timeout has passed: RC_OK with the frame taken,
    // RC_RX_EMPTY when the time passed, or a failure. Kept out of line, so that taking a
    // frame that waits already stays a short path.
    QUORIX_KELPO_NOINLINE int32_t WaitAndTake(uint16_t slot, uint8_t port, bool either,
                                              std::chrono::milliseconds timeout, Frame &frame) const noexcept {
        detail::Deadline deadline(timeout);
        for (;;) {
            uint32_t left = deadline.left_ms();
            if (left == 0) return RC_RX_EMPTY;
            int32_t rc = KELPO_WaitCANRxMsg(slot, port, left);
            if (rc != RC_OK) return rc;
            rc = Take(slot, port, either, frame);
            if (rc != RC_RX_EMPTY) return rc;  // else another thread took it: wait on
        }
    }

    // Port 1 and 2 in turn: the port that gave the last frame goes second next time.
    int32_t FetchEither(uint16_t slot, Frame &frame) const noexcept {
        uint8_t first = nextPort_.load(std::memory_order_relaxed);
        for (uint8_t port : {first, static_cast<uint8_t>(3 - first)}) {
            int32_t rc = Fetch(slot, port, frame);
            if (rc != RC_RX_EMPTY) {
                if (rc == RC_OK) nextPort_.store(static_cast<uint8_t>(3 - port), std::memory_order_relaxed);
                return rc;
            }
        }
        return RC_RX_EMPTY;
    }

    static int32_t Fetch(uint16_t slot, uint8_t port, Frame &frame) noexcept {
        uint8_t extended = 0, remote = 0;
        int32_t rc = KELPO_GetCANRxMsg(slot, port, &frame.aux, &extended, &frame.id, &remote, &frame.length,
                                       frame.data.data(), &frame.stamp_minute, &frame.stamp_second);
        if (rc == RC_OK) {
            frame.extended = extended != 0;
            frame.remote = remote != 0;
            frame.stamp = decode_stamp(frame.stamp_minute, frame.stamp_second);
            frame.port = port;
        }
        return rc;
    }

    std::atomic<int32_t> slot_{kClosed};
    mutable std::atomic<uint8_t> nextPort_{1};  // receive_any's first port
};

}  // namespace quorix::kelpo

#endif /* QUORIX_KELPO_HPP */
