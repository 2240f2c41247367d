// export_table.h - the export table both Windows DLLs must carry: every KELPO_ function
// with its ordinal, and the simulator build's KELPOSIM_ control functions.
#pragma once

struct NamedExport {
    const char *name;
    unsigned ordinal;
};

static const NamedExport KELPO_EXPORTS[] = {
    {"KELPO_ScanDevice", 1},
    {"KELPO_ListDevice", 2},
    {"KELPO_OpenDevice", 3},
    {"KELPO_CloseDevice", 4},
    {"KELPO_GetFwVer", 11},
    {"KELPO_GetRTCTime", 12},
    {"KELPO_GetRTCBattery", 13},
    {"KELPO_GetModuleStatus", 14},
    {"KELPO_GetCANBaudSW", 21},
    {"KELPO_GetCANOPMode", 22},
    {"KELPO_GetCANStatus", 23},
    {"KELPO_GetCANUDefBaudSP", 24},
    {"KELPO_GetCANBaudSP", 25},
    {"KELPO_GetCANFilter", 26},
    {"KELPO_GetCANRxMsgCount", 31},
    {"KELPO_GetCANRxMsg", 32},
    {"KELPO_SetLED", 41},
    {"KELPO_SetRTCTime", 42},
    {"KELPO_SetSN", 43},
    {"KELPO_SetQCLedFlag", 44},
    {"KELPO_SetCANOPMode", 51},
    {"KELPO_SetCANBaudSP", 52},
    {"KELPO_SetCANFilter", 53},
    {"KELPO_SetCANTxMsg", 61},
    {"KELPO_GetDllVersion", 71},
    {"KELPO_CANTimeToDateTime", 72},
    {"KELPO_ResetModule", 100},
    {"KELPO_ClearCANRxBuf", 101},
    {"KELPO_ClearCANTxBuf", 102},
};

// Extensions beside the 1.0 export table, by name and at ordinals of their own.
static const NamedExport KELPO_EXTENSION_EXPORTS[] = {
    {"KELPO_WaitCANRxMsg", 120},  {"KELPO_GetCANRxLostCount", 121}, {"KELPO_GetResultText", 122},
    {"KELPO_WaitCANTxRoom", 123}, {"KELPO_GetDeviceState", 124},    {"KELPO_GetCANTxLostCount", 125},
    {"KELPO_GetReadCounts", 126},
};

// Exported by name only as far as callers are concerned; their ordinals lie apart.
static const char *const KELPOSIM_EXPORTS[] = {
    "KELPOSIM_Reset",         "KELPOSIM_Plug",
    "KELPOSIM_PlugRaw",       "KELPOSIM_Unplug",
    "KELPOSIM_SetOpenable",   "KELPOSIM_SetAnswer",
    "KELPOSIM_Inject",        "KELPOSIM_TakeReceived",
    "KELPOSIM_StallWrites",   "KELPOSIM_FailWrites",
    "KELPOSIM_Receive",       "KELPOSIM_TakeTransmitted",
    "KELPOSIM_SetWired",      "KELPOSIM_FailWriteCompletions",
    "KELPOSIM_SetClockError", "KELPOSIM_SetBackgroundTraffic",
    "KELPOSIM_SetWireTiming",
};
