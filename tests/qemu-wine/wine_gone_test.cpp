// wine_gone_test.cpp - loggers that go away while open, under Wine: the table of cases
// every backend runs (tests/support/device_gone_cases.h) for the DLL, with a uhid
// device destroyed and a USB gadget unbound from its controller as the pulled cable,
// each waited for until Wine has added (and a scan lists it) or dropped the interface.
// The case of waits blocked behind a held write runs over the gadget only: a uhid
// device's writes never block (a logger program that stops reading loses the reports
// instead).
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

// wine_devices.h first: winsock2.h must come before windows.h, which the cases' header
// includes.
#include "wine_devices.h"

#include "tests/support/device_gone_cases.h"

namespace {

using namespace winehid;

// The stand-in's calls come from the test's thread and from a case's sender thread: one
// line to the device program at a time.
class WineLogger : public support::LoggerStandIn {
public:
    explicit WineLogger(Transport transport) : devices_(transport) {}
    void Plug(uint32_t serial) override {
        std::lock_guard<std::mutex> lock(mutex_);
        char text[16];
        snprintf(text, sizeof text, "%08X", serial);
        ids_.push_back(devices_.Create(0x0C41, text));
        devices_.Tell("wired", ids_.back(), "0");
        // Wine lists the interface a moment before it can be opened: until a scan finds
        // the logger, as a program that polls would.
        EXPECT_TRUE(WaitFor([&] {
            for (const auto &listed : Scan())
                if (listed.second == serial) return true;
            return false;
        })) << "no scan lists the plugged logger";
    }
    void Unplug() override {
        std::lock_guard<std::mutex> lock(mutex_);
        devices_.Destroy(ids_.back());
        ids_.pop_back();
    }
    bool Receive(uint8_t port, const std::vector<uint8_t> &records) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ids_.empty()) return false;
        return devices_.Ask("receive " + std::to_string(ids_.back()) + " " + std::to_string(port) + " " +
                            Hex(records)) == "ok";
    }
    void HoldWrites(bool hold) override {
        std::lock_guard<std::mutex> lock(mutex_);
        devices_.Tell("stall", ids_.back(), hold ? "1" : "0");
    }

private:
    std::mutex mutex_;
    Devices devices_;
    std::vector<int> ids_;
};

struct GoneParam {
    Transport transport;
    support::GoneCase gone;
};

class LoggerGone : public ::testing::TestWithParam<GoneParam> {};

TEST_P(LoggerGone, Case) {
    WineLogger logger(GetParam().transport);
    GetParam().gone.run(logger);
}

std::vector<GoneParam> GoneParams() {
    std::vector<GoneParam> params;
    for (Transport transport : {Transport::Uhid, Transport::Gadget})
        for (const support::GoneCase &gone : support::GoneCases())
            if (transport == Transport::Gadget || std::string(gone.name) != "WaitsBlocked")
                params.push_back({transport, gone});
    return params;
}

std::string GoneTestName(const ::testing::TestParamInfo<GoneParam> &param) {
    return std::string(TransportName(param.param.transport)) + "_" + param.param.gone.name;
}

INSTANTIATE_TEST_SUITE_P(WineHid, LoggerGone, ::testing::ValuesIn(GoneParams()), GoneTestName);

}  // namespace
