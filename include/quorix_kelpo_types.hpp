/*
 * quorix_kelpo_types.hpp - the results and the values of the C++ interface of the
 * QUORIX KELPO logger library (quorix_kelpo.hpp, which includes this header): the
 * result category and the error thrown, frames, stamps, times, the port settings and a
 * logger's state; and the discovery (scan). Header-only over quorix_kelpo.h.
 */
#ifndef QUORIX_KELPO_TYPES_HPP
#define QUORIX_KELPO_TYPES_HPP

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include "quorix_kelpo.h"

namespace quorix::kelpo {

// ---- Results ------------------------------------------------------------------------

// The library's results by name, for comparing with an error's code(). A logger's
// refusal is its status byte (1 to 255) and has no name here.
enum class result : int32_t {
    ok = RC_OK,
    bad_slot = RC_LINK_BASE + LINK_BAD_SLOT,  // also: the logger cannot be opened
    in_use = RC_LINK_BASE + LINK_IN_USE,
    no_device = RC_LINK_BASE + LINK_NO_DEVICE,
    enum_failed = RC_LINK_BASE + LINK_ENUM_FAILED,  // scan(); the C scan returns it bare (4)
    write_failed = RC_LINK_BASE + LINK_WRITE_FAILED,
    queue_full = RC_LINK_BASE + LINK_QUEUE_FULL,
    too_many = RC_LINK_BASE + LINK_TOO_MANY,
    not_open = RC_LINK_BASE + LINK_NOT_OPEN,
    device_gone = RC_LINK_BASE + LINK_DEVICE_GONE,  // unplugged, reset or powered off
    timeout = RC_TIMEOUT,
    bad_port = RC_BAD_PORT,
    rx_empty = RC_RX_EMPTY,
    tx_full = RC_TX_FULL,
};

// The category of the library's results: message(value) is KELPO_GetResultText(value).
class ResultCategory final : public std::error_category {
public:
    const char *name() const noexcept override { return "quorix_kelpo"; }
    std::string message(int value) const override { return KELPO_GetResultText(value); }
};

inline const std::error_category &result_category() noexcept {
    static const ResultCategory category;
    return category;
}

inline std::error_code make_error_code(result value) noexcept {
    return std::error_code(static_cast<int>(value), result_category());
}

// The code of a result of a C function of the library.
inline std::error_code result_code(int32_t value) noexcept {
    return std::error_code(value, result_category());
}

// True for a logger's refusal (its status byte).
inline bool is_refusal(const std::error_code &code) noexcept {
    return code.category() == result_category() && code.value() >= 1 && code.value() <= 255;
}

// What the throwing calls throw: code() is the result, what() names the C function.
class error : public std::system_error {
public:
    error(std::error_code code, const char *function) : std::system_error(code, function) {}
};

}  // namespace quorix::kelpo

namespace std {
template <>
struct is_error_code_enum<quorix::kelpo::result> : true_type {};
}  // namespace std

namespace quorix::kelpo {

namespace detail {

inline void check(const std::error_code &code, const char *function) {
    if (code) throw error(code, function);
}

// Clears code, without the call std::error_code::clear makes when it holds no error.
inline void clear(std::error_code &code) noexcept {
    if (code) code.clear();
}

// Sets code from a C result; true on success.
inline bool succeeded(int32_t value, std::error_code &code) noexcept {
    if (value == RC_OK) {
        clear(code);
        return true;
    }
    code = result_code(value);
    return false;
}

// The throwing form of an error_code method: call(code), then code thrown.
template <typename Function>
auto Throwing(const char *function, Function call) {
    std::error_code code;
    if constexpr (std::is_void_v<decltype(call(code))>) {
        call(code);
        check(code, function);
    } else {
        auto value = call(code);
        check(code, function);
        return value;
    }
}

// A wait's end: the milliseconds left to hand to a KELPO_Wait function.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds timeout) noexcept
        : forever_(timeout == std::chrono::milliseconds::max()) {
        if (!forever_) {
            auto capped = std::min(std::max(timeout, std::chrono::milliseconds(0)),
                                   std::chrono::milliseconds(KELPO_WAIT_FOREVER - 1));
            end_ = std::chrono::steady_clock::now() + capped;
        }
    }
    uint32_t left_ms() const noexcept {
        if (forever_) return KELPO_WAIT_FOREVER;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
        return left.count() <= 0 ? 0u : static_cast<uint32_t>(left.count());
    }

private:
    bool forever_;
    std::chrono::steady_clock::time_point end_{};
};

}  // namespace detail

// A timeout that never passes.
inline constexpr std::chrono::milliseconds forever = std::chrono::milliseconds::max();

// ---- Values -------------------------------------------------------------------------

// A calendar time as the logger keeps it (its fields are the logger's, not range-checked
// when read; KELPO_SetRTCTime replaces out-of-range fields when set).
struct DateTime {
    uint16_t year = 0;
    uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
inline bool operator==(const DateTime &a, const DateTime &b) noexcept {
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour && a.minute == b.minute &&
           a.second == b.second;
}
inline bool operator!=(const DateTime &a, const DateTime &b) noexcept {
    return !(a == b);
}

// A received frame's time stamp, decoded: the logger's time and its sub-second count
// (in the logger's unit).
struct Stamp {
    DateTime time;
    uint32_t subsecond = 0;
};

// Decodes the two stamp words as KELPO_CANTimeToDateTime does.
constexpr Stamp decode_stamp(uint32_t stampMinute, uint32_t stampSecond) noexcept {
    Stamp stamp;
    stamp.time.year = static_cast<uint16_t>(stampMinute >> 20);
    stamp.time.month = static_cast<uint8_t>(stampMinute >> 16 & 0xF);
    stamp.time.day = static_cast<uint8_t>(stampMinute >> 11 & 0x1F);
    stamp.time.hour = static_cast<uint8_t>(stampMinute >> 6 & 0x1F);
    stamp.time.minute = static_cast<uint8_t>(stampMinute & 0x3F);
    stamp.time.second = static_cast<uint8_t>(stampSecond >> 24 & 0x3F);
    stamp.subsecond = stampSecond & 0xFFFFFF;
    return stamp;
}

// A CAN frame, to send or received.
struct Frame {
    std::array<uint8_t, 8> data{};  // first, so that it lies on an 8-byte boundary
    uint32_t id = 0;                // 11 bits (standard) or 29 bits (extended)
    // Received: the logger's stamp words (for a clock model); the stamp they decode to below.
    uint32_t stamp_minute = 0, stamp_second = 0;
    bool extended = false;  // 29-bit identifier
    bool remote = false;    // remote frame
    uint8_t length = 0;     // data length code: 0..8 to send (above 8 sends 8); received: 0..15 as it came
    uint8_t aux = 0;        // received: the logger's aux byte
    uint8_t port = 0;       // received: the port it came from
    Stamp stamp;

    Frame() = default;
    // A data frame; bytes past the eighth are left out.
    Frame(uint32_t id_, std::initializer_list<uint8_t> bytes, bool extended_ = false) noexcept
        : id(id_), extended(extended_) {
        length = static_cast<uint8_t>(std::min<size_t>(bytes.size(), data.size()));
        std::copy_n(bytes.begin(), length, data.begin());
    }
    // The number of data bytes it holds: the length, at most 8.
    size_t size() const noexcept { return std::min<size_t>(length, data.size()); }
};

// A listed logger.
struct Device {
    uint16_t product_id = 0;
    uint32_t serial_number = 0;
};
inline bool operator==(const Device &a, const Device &b) noexcept {
    return a.product_id == b.product_id && a.serial_number == b.serial_number;
}
inline bool operator!=(const Device &a, const Device &b) noexcept {
    return !(a == b);
}

// A port's two operating mode words.
struct OpMode {
    uint16_t mode1 = 0, mode2 = 0;
};
// Two 32-bit words: a port's status words, its bit-rate pair, its user-defined pair.
struct WordPair {
    uint32_t word1 = 0, word2 = 0;
};
// A port's filter byte and words.
struct Filter {
    uint8_t filter = 0;
    uint32_t word1 = 0, word2 = 0;
};

// Whether an open logger is still there.
enum class State : uint8_t {
    gone = KELPO_DEVICE_GONE,  // unplugged, reset or powered off: close the Logger, open it again once back
    present = KELPO_DEVICE_PRESENT,
};

// ---- Discovery ----------------------------------------------------------------------

// The loggers the last scan listed, in list order (none before the first scan).
inline std::vector<Device> listed() {
    uint16_t productIds[255];
    uint32_t serialNumbers[255];
    uint8_t count = KELPO_ListDevice(productIds, serialNumbers);
    std::vector<Device> devices(count);
    for (uint8_t i = 0; i < count; i++) devices[i] = Device{productIds[i], serialNumbers[i]};
    return devices;
}

// Finds the attached loggers (KELPO_ScanDevice) and lists them. A failed enumeration
// is result::enum_failed.
inline std::vector<Device> scan(std::error_code &code) {
    if (KELPO_ScanDevice() != RC_OK) {
        code = make_error_code(result::enum_failed);
        return {};
    }
    detail::clear(code);
    return listed();
}
inline std::vector<Device> scan() {
    std::error_code code;
    std::vector<Device> devices = scan(code);
    detail::check(code, "KELPO_ScanDevice");
    return devices;
}

}  // namespace quorix::kelpo

#endif /* QUORIX_KELPO_TYPES_HPP */
