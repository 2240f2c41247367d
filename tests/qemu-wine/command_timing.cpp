// command_timing.cpp - round trip of every answered module and port command (all but
// the module reset, which has no answer) and of scan and open plus close, on the first listed
// logger, through whichever build of the library it is linked with (the Linux one, or
// the Windows DLL under Wine). The guest run prints both side by side. One line per
// command: its name and the median round trip in microseconds over the repeats.
//   kelpo_command_timing [REPEATS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "quorix_kelpo.h"

namespace {

double MedianMicroseconds(const char *name, int repeats, const std::function<int32_t()> &call, bool *failed) {
    std::vector<double> times;
    for (int i = 0; i < repeats; ++i) {
        auto start = std::chrono::steady_clock::now();
        int32_t result = call();
        if (result != RC_OK && !*failed) fprintf(stderr, "command_timing: %s gave 0x%X\n", name, (unsigned)result);
        if (result != RC_OK) *failed = true;
        times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    int repeats = argc > 1 ? std::max(1, atoi(argv[1])) : 20;
    uint16_t products[256];
    uint32_t serials[256];
    bool failed = false;
    // The logger may not be listed yet: Wine adds a device a moment after udevd tells it.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((KELPO_ScanDevice(), KELPO_ListDevice(products, serials)) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    double scan = MedianMicroseconds(
        "ScanDevice", repeats, [] { return KELPO_ScanDevice(); }, &failed);
    if (KELPO_ListDevice(products, serials) == 0) {
        fprintf(stderr, "command_timing: no logger listed\n");
        return 1;
    }
    uint16_t slot = 0;
    double openClose = MedianMicroseconds(
        "OpenDevice+CloseDevice", repeats,
        [&] {
            int32_t result = KELPO_OpenDevice(&slot, products[0], serials[0]);
            return result != RC_OK ? result : KELPO_CloseDevice(slot);
        },
        &failed);
    if (KELPO_OpenDevice(&slot, products[0], serials[0]) != RC_OK) return 1;

    uint16_t u16a, u16b, year;
    uint8_t u8, month, day, hour, minute, second;
    uint32_t u32a, u32b;
    float battery;
    const std::vector<std::pair<const char *, std::function<int32_t()>>> commands = {
        {"GetFwVer", [&] { return KELPO_GetFwVer(slot, &u16a); }},
        {"GetRTCTime", [&] { return KELPO_GetRTCTime(slot, &year, &month, &day, &hour, &minute, &second); }},
        {"SetRTCTime", [&] { return KELPO_SetRTCTime(slot, 2031, 7, 14, 9, 26, 40); }},
        {"GetRTCBattery", [&] { return KELPO_GetRTCBattery(slot, &battery); }},
        {"GetModuleStatus", [&] { return KELPO_GetModuleStatus(slot, &u32a); }},
        {"SetLED", [&] { return KELPO_SetLED(slot, 1); }},
        {"SetSN", [&] { return KELPO_SetSN(slot, serials[0]); }},
        {"SetQCLedFlag", [&] { return KELPO_SetQCLedFlag(slot, 0); }},
        {"GetCANBaudSW", [&] { return KELPO_GetCANBaudSW(slot, 1, &u8); }},
        {"GetCANOPMode", [&] { return KELPO_GetCANOPMode(slot, 1, &u16a, &u16b); }},
        {"SetCANOPMode", [&] { return KELPO_SetCANOPMode(slot, 1, 1, 0); }},
        {"GetCANStatus", [&] { return KELPO_GetCANStatus(slot, 1, &u32a, &u32b); }},
        {"GetCANUDefBaudSP", [&] { return KELPO_GetCANUDefBaudSP(slot, 1, &u32a, &u32b); }},
        {"GetCANBaudSP", [&] { return KELPO_GetCANBaudSP(slot, 1, &u32a, &u32b); }},
        {"SetCANBaudSP", [&] { return KELPO_SetCANBaudSP(slot, 1, 500000, 875); }},
        {"GetCANFilter", [&] { return KELPO_GetCANFilter(slot, 1, &u8, &u32a, &u32b); }},
        {"SetCANFilter", [&] { return KELPO_SetCANFilter(slot, 1, 0, 0, 0); }},
    };
    printf("ScanDevice %.0f\n", scan);
    printf("OpenDevice+CloseDevice %.0f\n", openClose);
    for (const auto &[name, call] : commands)
        printf("%s %.0f\n", name, MedianMicroseconds(name, repeats, call, &failed));
    KELPO_CloseDevice(slot);
    if (failed) fprintf(stderr, "command_timing: some calls failed\n");
    return failed ? 1 : 0;
}
