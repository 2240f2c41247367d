// wine_devices.h - what the Windows HID tests share: the virtual loggers behind
// kelpo_logger_socket (uhid or USB gadget) as a client of the guest suites' line
// protocol, Wine's list of HID interfaces and received records.
#pragma once

// winsock2.h must come before windows.h, so they are blocks of their own.
#include <winsock2.h>

#include <windows.h>

#include <setupapi.h>
extern "C" {
#include <hidsdi.h>
}

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "quorix_kelpo.h"
#include "tests/support/line_buffer.h"
#include "tests/support/logger_client.h"
#include "tests/support/process_cpu.h"

namespace winehid {

using guest::Hex;
using guest::Le32;
using guest::Listed;
using guest::Open;
using guest::PutLe32;
using guest::Scan;

// Polls until the condition holds or the time is up (the guest runs under emulation,
// and Wine learns of devices a moment after the kernel).
inline bool WaitFor(const std::function<bool()> &condition,
                    std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    return guest::WaitFor(condition, limit);
}

// Scans until the list is the expected one (Wine adds and drops devices as udevd tells
// it) and returns the last list seen.
inline Listed ScanUntil(const Listed &expected) {
    Listed listed;
    WaitFor([&] { return (listed = Scan()) == expected; });
    return listed;
}

// One received record as the logger sends it: identifier 0x100 + n, n in the data.
inline std::vector<uint8_t> RxRecord(uint32_t n) {
    std::vector<uint8_t> record;
    PutLe32(record, 0x100 + n);
    PutLe32(record, 4);
    PutLe32(record, n);
    PutLe32(record, 0);
    PutLe32(record, 2030u << 20 | 6u << 16 | 15u << 11 | 12u << 6 | 30u);
    PutLe32(record, 45u << 24);
    return record;
}

// HID interfaces present with this vendor and product in their path (lower case under
// Wine, upper case on Windows).
inline int InterfaceCount(uint16_t vendor, uint16_t product) {
    GUID guid;
    HidD_GetHidGuid(&guid);
    HDEVINFO set = SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return -1;
    char ids[32];
    snprintf(ids, sizeof ids, "vid_%04x&pid_%04x", vendor, product);
    int count = 0;
    SP_DEVICE_INTERFACE_DATA data = {sizeof data};
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &guid, i, &data); ++i) {
        union {
            SP_DEVICE_INTERFACE_DETAIL_DATA_A detail;
            char bytes[1024];
        } buffer;
        buffer.detail.cbSize = sizeof buffer.detail;
        if (!SetupDiGetDeviceInterfaceDetailA(set, &data, &buffer.detail, sizeof buffer, nullptr, nullptr)) continue;
        std::string path = buffer.detail.DevicePath;
        for (char &c : path) c = (char)tolower((unsigned char)c);
        if (path.find(ids) != std::string::npos) ++count;
    }
    SetupDiDestroyDeviceInfoList(set);
    return count;
}

// The two kinds of virtual logger: uhid, and USB HID gadgets on dummy_hcd (usbhid,
// the path real loggers take). The socket serves each on a port of its own.
enum class Transport { Uhid, Gadget };

inline const char *TransportName(Transport transport) {
    return transport == Transport::Uhid ? "uhid" : "gadget";
}

// The device program behind a connection to kelpo_logger_socket. Its loggers go when
// it does; the destructor unplugs them one by one first, so the next test starts with
// none.
class Devices : public guest::LoggerClient {
public:
    explicit Devices(Transport transport = Transport::Uhid) : LoggerClient(std::chrono::seconds(15)) {
        WSADATA data;
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup");
        char text[16] = "47017";
        GetEnvironmentVariableA("KELPO_LOGGER_PORT", text, sizeof text);
        socket_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons((u_short)(atoi(text) + (transport == Transport::Gadget ? 1 : 0)));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (socket_ == INVALID_SOCKET || connect(socket_, (sockaddr *)&address, sizeof address) != 0)
            throw std::runtime_error("cannot reach kelpo_logger_socket on port " + std::string(text));
        ++live_;
        DWORD timeout = 30000;
        setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, (const char *)&timeout, sizeof timeout);
    }
    ~Devices() override {
        while (!made_.empty()) Destroy(made_.rbegin()->first);
        closesocket(socket_);
        WSACleanup();
        // The last device program of a test leaves the list empty for the next one.
        if (--live_ == 0) {
            EXPECT_EQ(ScanUntil(Listed()), Listed()) << "loggers of this test are still listed";
        }
    }
    Devices(const Devices &) = delete;
    Devices &operator=(const Devices &) = delete;

    std::string Ask(const std::string &line) override {
        std::string text = line + "\n";
        for (size_t sent = 0; sent < text.size();) {
            int n = send(socket_, text.data() + sent, (int)(text.size() - sent), 0);
            if (n <= 0) return "error device program gone";
            sent += (size_t)n;
        }
        for (std::string answer;;) {
            if (lines_.Take(&answer)) return answer;
            char chunk[65536];
            int n = recv(socket_, chunk, sizeof chunk, 0);
            if (n <= 0) return "error no answer from the device program";
            lines_.Append(chunk, (size_t)n);
        }
    }

    // Makes a logger and waits until Wine has added its interface.
    int Create(uint16_t product, const std::string &serialText, uint16_t vendor = 0x6E3D, uint16_t page = 0xFF00) {
        int before = InterfaceCount(vendor, product);
        bool made = false;
        int id = AskCreate(product, serialText, vendor, page, nullptr, &made);
        if (!made) return id;
        made_[id] = {vendor, product};
        EXPECT_TRUE(WaitFor([&] { return InterfaceCount(vendor, product) > before; }))
            << "Wine did not add " << CreateLine(product, serialText, vendor, page);
        return id;
    }
    // Unplugs a logger and waits until Wine has dropped its interface.
    void Destroy(int id) {
        auto ids = made_.at(id);
        int before = InterfaceCount(ids.first, ids.second);
        made_.erase(id);
        Expect("destroy " + std::to_string(id));
        EXPECT_TRUE(WaitFor([&] { return InterfaceCount(ids.first, ids.second) < before; }))
            << "Wine did not drop logger " << id;
    }

private:
    SOCKET socket_ = INVALID_SOCKET;
    support::LineBuffer lines_;
    std::map<int, std::pair<uint16_t, uint16_t>> made_;  // id -> vendor, product
    static inline int live_ = 0;                         // device programs of this test
};

}  // namespace winehid
