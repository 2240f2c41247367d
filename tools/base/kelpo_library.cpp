// kelpo_library.cpp - finds and loads a build of the library and looks up its exports.
#include "base/kelpo_library.h"

#include <cstdio>
#include <vector>

#include "host/tool_platform.h"

#ifndef KELPO_LIB_DIR_FROM_BIN
#define KELPO_LIB_DIR_FROM_BIN "../lib"
#endif

namespace kelpo {

namespace {

template <typename Function>
bool Resolve(void *library, const char *name, Function &target, std::string &missing) {
    void *address = FindSymbol(library, name);
    if (address == nullptr) {
        if (!missing.empty()) missing += ", ";
        missing += name;
        return false;
    }
    target = reinterpret_cast<Function>(address);
    return true;
}

bool ResolveExports(void *library, KelpoApi &api, std::string &missing) {
    bool all = true;
    all &= Resolve(library, "KELPO_ScanDevice", api.ScanDevice, missing);
    all &= Resolve(library, "KELPO_ListDevice", api.ListDevice, missing);
    all &= Resolve(library, "KELPO_OpenDevice", api.OpenDevice, missing);
    all &= Resolve(library, "KELPO_CloseDevice", api.CloseDevice, missing);
    all &= Resolve(library, "KELPO_GetFwVer", api.GetFwVer, missing);
    all &= Resolve(library, "KELPO_GetRTCTime", api.GetRTCTime, missing);
    all &= Resolve(library, "KELPO_GetRTCBattery", api.GetRTCBattery, missing);
    all &= Resolve(library, "KELPO_GetModuleStatus", api.GetModuleStatus, missing);
    all &= Resolve(library, "KELPO_SetLED", api.SetLED, missing);
    all &= Resolve(library, "KELPO_SetRTCTime", api.SetRTCTime, missing);
    all &= Resolve(library, "KELPO_SetSN", api.SetSN, missing);
    all &= Resolve(library, "KELPO_SetQCLedFlag", api.SetQCLedFlag, missing);
    all &= Resolve(library, "KELPO_ResetModule", api.ResetModule, missing);
    all &= Resolve(library, "KELPO_GetCANBaudSW", api.GetCANBaudSW, missing);
    all &= Resolve(library, "KELPO_GetCANOPMode", api.GetCANOPMode, missing);
    all &= Resolve(library, "KELPO_GetCANStatus", api.GetCANStatus, missing);
    all &= Resolve(library, "KELPO_GetCANUDefBaudSP", api.GetCANUDefBaudSP, missing);
    all &= Resolve(library, "KELPO_GetCANBaudSP", api.GetCANBaudSP, missing);
    all &= Resolve(library, "KELPO_GetCANFilter", api.GetCANFilter, missing);
    all &= Resolve(library, "KELPO_SetCANOPMode", api.SetCANOPMode, missing);
    all &= Resolve(library, "KELPO_SetCANBaudSP", api.SetCANBaudSP, missing);
    all &= Resolve(library, "KELPO_SetCANFilter", api.SetCANFilter, missing);
    all &= Resolve(library, "KELPO_GetCANRxMsgCount", api.GetCANRxMsgCount, missing);
    all &= Resolve(library, "KELPO_GetCANRxMsg", api.GetCANRxMsg, missing);
    all &= Resolve(library, "KELPO_CANTimeToDateTime", api.CANTimeToDateTime, missing);
    all &= Resolve(library, "KELPO_ClearCANRxBuf", api.ClearCANRxBuf, missing);
    all &= Resolve(library, "KELPO_SetCANTxMsg", api.SetCANTxMsg, missing);
    all &= Resolve(library, "KELPO_ClearCANTxBuf", api.ClearCANTxBuf, missing);
    all &= Resolve(library, "KELPO_GetDllVersion", api.GetDllVersion, missing);
    return all;
}

void ResolveOptional(void *library, KelpoApi &api) {
    std::string ignored;
    Resolve(library, "KELPO_WaitCANRxMsg", api.WaitCANRxMsg, ignored);
    Resolve(library, "KELPO_GetCANRxLostCount", api.GetCANRxLostCount, ignored);
    Resolve(library, "KELPO_GetResultText", api.GetResultText, ignored);
    Resolve(library, "KELPO_WaitCANTxRoom", api.WaitCANTxRoom, ignored);
    Resolve(library, "KELPO_GetDeviceState", api.GetDeviceState, ignored);
    Resolve(library, "KELPO_GetCANTxLostCount", api.GetCANTxLostCount, ignored);
    Resolve(library, "KELPOSIM_Reset", api.SimReset, ignored);
    Resolve(library, "KELPOSIM_Plug", api.SimPlug, ignored);
    Resolve(library, "KELPOSIM_Unplug", api.SimUnplug, ignored);
    Resolve(library, "KELPOSIM_FailWriteCompletions", api.SimFailWriteCompletions, ignored);
    Resolve(library, "KELPOSIM_SetAnswer", api.SimSetAnswer, ignored);
    Resolve(library, "KELPOSIM_SetClockError", api.SimSetClockError, ignored);
    Resolve(library, "KELPOSIM_SetBackgroundTraffic", api.SimSetBackgroundTraffic, ignored);
    Resolve(library, "KELPOSIM_SetWireTiming", api.SimSetWireTiming, ignored);
}

std::vector<std::string> Candidates(LibraryChoice choice, const std::string &path) {
    if (choice == LibraryChoice::Path) return {path};
    const std::string file = choice == LibraryChoice::Simulator ? SimLibraryFileName() : RealLibraryFileName();
    std::vector<std::string> list;
    const std::string here = ProgramDirectory();
    if (!here.empty()) {
        list.push_back(JoinPath(here, file));
        list.push_back(JoinPath(JoinPath(here, KELPO_LIB_DIR_FROM_BIN), file));
    }
    list.push_back(file);  // the loader's own search path
    return list;
}

}  // namespace

bool LoadKelpoApi(LibraryChoice choice, const std::string &path, KelpoApi &api, std::string &error) {
    std::string reason;
    void *library = nullptr;
    for (const std::string &candidate : Candidates(choice, path)) {
        library = LoadSharedLibrary(candidate, reason);
        if (library != nullptr) {
            api.path = candidate;
            break;
        }
    }
    if (library == nullptr) {
        const std::string name = choice == LibraryChoice::Path        ? path
                                 : choice == LibraryChoice::Simulator ? SimLibraryFileName()
                                                                      : RealLibraryFileName();
        error = "cannot load the library " + name +
                (choice == LibraryChoice::Path ? "" : " (looked next to the program and on the loader's path)") + ": " +
                reason;
        return false;
    }
    std::string missing;
    if (!ResolveExports(library, api, missing)) {
        size_t cut = missing.find(',', 60);
        error = api.path + " is not a KELPO library: it lacks " +
                (cut == std::string::npos ? missing : missing.substr(0, cut) + ", ...");
        return false;
    }
    ResolveOptional(library, api);
    return true;
}

std::string DescribeResult(const KelpoApi &api, int32_t result) {
    char number[24];
    if (result > 0 && result <= 255) {
        std::snprintf(number, sizeof number, ", status %d", static_cast<int>(result));
    } else {
        std::snprintf(number, sizeof number, ", 0x%X", static_cast<unsigned>(result));
    }
    const char *text = api.GetResultText != nullptr ? api.GetResultText(result) : "result";
    return text + std::string(number);
}

void CheckResult(const KelpoApi &api, int32_t result, const std::string &what) {
    if (result != RC_OK) throw ToolFailure(what + ": " + DescribeResult(api, result));
}

}  // namespace kelpo
