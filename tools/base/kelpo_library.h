// kelpo_library.h - the library as the tool sees it: the 29 KELPO_ exports looked up
// at run time in whichever build was loaded, the extensions where the build has
// them, and the simulator's control functions when the simulator build is the one
// loaded. Also the result codes in words.
#pragma once

#include <cstdint>
#include <string>

#include "host/tool_errors.h"
#include "quorix_kelpo.h"
#include "quorix_kelpo_sim.h"

namespace kelpo {

// The result with which the library refuses a call for a logger that has gone.
constexpr int32_t kLoggerGone = RC_LINK_BASE + LINK_DEVICE_GONE;

struct KelpoApi {
    std::string path;  // the file that was loaded

    decltype(&KELPO_ScanDevice) ScanDevice = nullptr;
    decltype(&KELPO_ListDevice) ListDevice = nullptr;
    decltype(&KELPO_OpenDevice) OpenDevice = nullptr;
    decltype(&KELPO_CloseDevice) CloseDevice = nullptr;
    decltype(&KELPO_GetFwVer) GetFwVer = nullptr;
    decltype(&KELPO_GetRTCTime) GetRTCTime = nullptr;
    decltype(&KELPO_GetRTCBattery) GetRTCBattery = nullptr;
    decltype(&KELPO_GetModuleStatus) GetModuleStatus = nullptr;
    decltype(&KELPO_SetLED) SetLED = nullptr;
    decltype(&KELPO_SetRTCTime) SetRTCTime = nullptr;
    decltype(&KELPO_SetSN) SetSN = nullptr;
    decltype(&KELPO_SetQCLedFlag) SetQCLedFlag = nullptr;
    decltype(&KELPO_ResetModule) ResetModule = nullptr;
    decltype(&KELPO_GetCANBaudSW) GetCANBaudSW = nullptr;
    decltype(&KELPO_GetCANOPMode) GetCANOPMode = nullptr;
    decltype(&KELPO_GetCANStatus) GetCANStatus = nullptr;
    decltype(&KELPO_GetCANUDefBaudSP) GetCANUDefBaudSP = nullptr;
    decltype(&KELPO_GetCANBaudSP) GetCANBaudSP = nullptr;
    decltype(&KELPO_GetCANFilter) GetCANFilter = nullptr;
    decltype(&KELPO_SetCANOPMode) SetCANOPMode = nullptr;
    decltype(&KELPO_SetCANBaudSP) SetCANBaudSP = nullptr;
    decltype(&KELPO_SetCANFilter) SetCANFilter = nullptr;
    decltype(&KELPO_GetCANRxMsgCount) GetCANRxMsgCount = nullptr;
    decltype(&KELPO_GetCANRxMsg) GetCANRxMsg = nullptr;
    decltype(&KELPO_CANTimeToDateTime) CANTimeToDateTime = nullptr;
    decltype(&KELPO_ClearCANRxBuf) ClearCANRxBuf = nullptr;
    decltype(&KELPO_SetCANTxMsg) SetCANTxMsg = nullptr;
    decltype(&KELPO_ClearCANTxBuf) ClearCANTxBuf = nullptr;
    decltype(&KELPO_GetDllVersion) GetDllVersion = nullptr;

    // The extensions, looked up by name; null in a build that lacks them (the tool then
    // polls, cannot count lost frames and prints results as numbers).
    decltype(&KELPO_WaitCANRxMsg) WaitCANRxMsg = nullptr;
    decltype(&KELPO_GetCANRxLostCount) GetCANRxLostCount = nullptr;
    decltype(&KELPO_GetResultText) GetResultText = nullptr;
    decltype(&KELPO_WaitCANTxRoom) WaitCANTxRoom = nullptr;
    decltype(&KELPO_GetDeviceState) GetDeviceState = nullptr;
    decltype(&KELPO_GetCANTxLostCount) GetCANTxLostCount = nullptr;

    // Present only in the simulator build.
    decltype(&KELPOSIM_Reset) SimReset = nullptr;
    decltype(&KELPOSIM_Plug) SimPlug = nullptr;
    decltype(&KELPOSIM_Unplug) SimUnplug = nullptr;
    decltype(&KELPOSIM_FailWriteCompletions) SimFailWriteCompletions = nullptr;
    decltype(&KELPOSIM_SetAnswer) SimSetAnswer = nullptr;
    decltype(&KELPOSIM_SetClockError) SimSetClockError = nullptr;
    decltype(&KELPOSIM_SetBackgroundTraffic) SimSetBackgroundTraffic = nullptr;
    decltype(&KELPOSIM_SetWireTiming) SimSetWireTiming = nullptr;
};

enum class LibraryChoice { Real, Simulator, Path };

// Loads the chosen build and looks up every export. The real and simulator builds
// are looked for next to the program, in the installed library directory beside it,
// then on the loader's search path; Path loads exactly the file given. Returns false
// with one line saying why in error.
bool LoadKelpoApi(LibraryChoice choice, const std::string &path, KelpoApi &api, std::string &error);

// The library's text for the result and its number: "no answer ..., 0x10100", or
// "refused by the logger, status 3" for the logger's status bytes.
std::string DescribeResult(const KelpoApi &api, int32_t result);

// Throws ToolFailure("WHAT: <DescribeResult>") unless result is RC_OK.
void CheckResult(const KelpoApi &api, int32_t result, const std::string &what);

}  // namespace kelpo
