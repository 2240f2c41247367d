/*
 * marshal_probe.c - calls the library's exports from C for the .NET marshaling tests, which
 * make the same calls through the assembly's declarations on the same virtual logger and
 * compare the two. Loaded into the test process beside the simulator build.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <string.h>

#include "quorix_kelpo.h"

#define IS(export) (strcmp(name, #export) == 0)

/* Calls the export called name with the arguments in[] (each widened to 64 bits; for
 * KELPO_SetCANTxMsg the 8 data bytes follow the length) and stores in out[] its result,
 * then each of its outputs in order (arrays element by element, a float as its bits).
 * Returns how many values it stored, or -1 for a name it does not know or an export the
 * library lacks. */
__attribute__((visibility("default"))) int32_t KelpoProbe_Call(const char *name, const int64_t *in, int64_t *out) {
    uint16_t s = (uint16_t)in[0];
    uint8_t p = (uint8_t)in[1];
    uint8_t b1, b2, b3, b4, b5, data[8] = {0};
    uint16_t w1, w2;
    uint32_t d1, d2, d3;
    float f;
    if (IS(KELPO_ScanDevice)) {
        out[0] = KELPO_ScanDevice();
        return 1;
    }
    if (IS(KELPO_ListDevice)) {
        uint16_t products[255];
        uint32_t serials[255];
        int n = KELPO_ListDevice(products, serials);
        out[0] = n;
        for (int i = 0; i < n; i++) {
            out[1 + 2 * i] = products[i];
            out[2 + 2 * i] = serials[i];
        }
        return 1 + 2 * n;
    }
    if (IS(KELPO_OpenDevice)) {
        w1 = 0;
        out[0] = KELPO_OpenDevice(&w1, (uint16_t)in[0], (uint32_t)in[1]);
        out[1] = w1;
        return 2;
    }
    if (IS(KELPO_CloseDevice)) {
        out[0] = KELPO_CloseDevice(s);
        return 1;
    }
    if (IS(KELPO_GetFwVer)) {
        w1 = 0;
        out[0] = KELPO_GetFwVer(s, &w1);
        out[1] = w1;
        return 2;
    }
    if (IS(KELPO_GetRTCTime)) {
        w1 = 0;
        b1 = b2 = b3 = b4 = b5 = 0;
        out[0] = KELPO_GetRTCTime(s, &w1, &b1, &b2, &b3, &b4, &b5);
        out[1] = w1;
        out[2] = b1;
        out[3] = b2;
        out[4] = b3;
        out[5] = b4;
        out[6] = b5;
        return 7;
    }
    if (IS(KELPO_GetRTCBattery)) {
        f = 0;
        out[0] = KELPO_GetRTCBattery(s, &f);
        memcpy(&d1, &f, 4);
        out[1] = d1;
        return 2;
    }
    if (IS(KELPO_GetModuleStatus)) {
        d1 = 0;
        out[0] = KELPO_GetModuleStatus(s, &d1);
        out[1] = d1;
        return 2;
    }
    if (IS(KELPO_SetLED)) {
        out[0] = KELPO_SetLED(s, (uint8_t)in[1]);
        return 1;
    }
    if (IS(KELPO_SetRTCTime)) {
        out[0] = KELPO_SetRTCTime(s, (uint16_t)in[1], (uint8_t)in[2], (uint8_t)in[3], (uint8_t)in[4], (uint8_t)in[5],
                                  (uint8_t)in[6]);
        return 1;
    }
    if (IS(KELPO_SetSN)) {
        out[0] = KELPO_SetSN(s, (uint32_t)in[1]);
        return 1;
    }
    if (IS(KELPO_SetQCLedFlag)) {
        out[0] = KELPO_SetQCLedFlag(s, (uint8_t)in[1]);
        return 1;
    }
    if (IS(KELPO_ResetModule)) {
        out[0] = KELPO_ResetModule(s);
        return 1;
    }
    if (IS(KELPO_GetCANBaudSW)) {
        b1 = 0;
        out[0] = KELPO_GetCANBaudSW(s, p, &b1);
        out[1] = b1;
        return 2;
    }
    if (IS(KELPO_GetCANOPMode)) {
        w1 = w2 = 0;
        out[0] = KELPO_GetCANOPMode(s, p, &w1, &w2);
        out[1] = w1;
        out[2] = w2;
        return 3;
    }
    if (IS(KELPO_GetCANStatus)) {
        d1 = d2 = 0;
        out[0] = KELPO_GetCANStatus(s, p, &d1, &d2);
        out[1] = d1;
        out[2] = d2;
        return 3;
    }
    if (IS(KELPO_GetCANUDefBaudSP)) {
        d1 = d2 = 0;
        out[0] = KELPO_GetCANUDefBaudSP(s, p, &d1, &d2);
        out[1] = d1;
        out[2] = d2;
        return 3;
    }
    if (IS(KELPO_GetCANBaudSP)) {
        d1 = d2 = 0;
        out[0] = KELPO_GetCANBaudSP(s, p, &d1, &d2);
        out[1] = d1;
        out[2] = d2;
        return 3;
    }
    if (IS(KELPO_GetCANFilter)) {
        b1 = 0;
        d1 = d2 = 0;
        out[0] = KELPO_GetCANFilter(s, p, &b1, &d1, &d2);
        out[1] = b1;
        out[2] = d1;
        out[3] = d2;
        return 4;
    }
    if (IS(KELPO_SetCANOPMode)) {
        out[0] = KELPO_SetCANOPMode(s, p, (uint16_t)in[2], (uint16_t)in[3]);
        return 1;
    }
    if (IS(KELPO_SetCANBaudSP)) {
        out[0] = KELPO_SetCANBaudSP(s, p, (uint32_t)in[2], (uint32_t)in[3]);
        return 1;
    }
    if (IS(KELPO_SetCANFilter)) {
        out[0] = KELPO_SetCANFilter(s, p, (uint8_t)in[2], (uint32_t)in[3], (uint32_t)in[4]);
        return 1;
    }
    if (IS(KELPO_GetCANRxMsgCount)) {
        d1 = 0;
        out[0] = KELPO_GetCANRxMsgCount(s, p, &d1);
        out[1] = d1;
        return 2;
    }
    if (IS(KELPO_GetCANRxMsg)) {
        b1 = b2 = b3 = b4 = 0;
        d1 = d2 = d3 = 0;
        out[0] = KELPO_GetCANRxMsg(s, p, &b1, &b2, &d1, &b3, &b4, data, &d2, &d3);
        out[1] = b1;
        out[2] = b2;
        out[3] = d1;
        out[4] = b3;
        out[5] = b4;
        for (int i = 0; i < 8; i++) out[6 + i] = data[i];
        out[14] = d2;
        out[15] = d3;
        return 16;
    }
    if (IS(KELPO_CANTimeToDateTime)) {
        w1 = 0;
        b1 = b2 = b3 = b4 = b5 = 0;
        d1 = 0;
        out[0] = KELPO_CANTimeToDateTime((uint32_t)in[0], (uint32_t)in[1], &w1, &b1, &b2, &b3, &b4, &b5, &d1);
        out[1] = w1;
        out[2] = b1;
        out[3] = b2;
        out[4] = b3;
        out[5] = b4;
        out[6] = b5;
        out[7] = d1;
        return 8;
    }
    if (IS(KELPO_ClearCANRxBuf)) {
        out[0] = KELPO_ClearCANRxBuf(s, p);
        return 1;
    }
    if (IS(KELPO_SetCANTxMsg)) {
        for (int i = 0; i < 8; i++) data[i] = (uint8_t)in[6 + i];
        out[0] = KELPO_SetCANTxMsg(s, p, (uint8_t)in[2], (uint32_t)in[3], (uint8_t)in[4], (uint8_t)in[5], data);
        return 1;
    }
    if (IS(KELPO_ClearCANTxBuf)) {
        out[0] = KELPO_ClearCANTxBuf(s, p);
        return 1;
    }
    if (IS(KELPO_GetDllVersion)) {
        out[0] = KELPO_GetDllVersion();
        return 1;
    }
    if (IS(KELPO_WaitCANRxMsg)) {
        out[0] = KELPO_WaitCANRxMsg(s, p, (uint32_t)in[2]);
        return 1;
    }
    if (IS(KELPO_GetCANRxLostCount)) {
        d1 = 0;
        out[0] = KELPO_GetCANRxLostCount(s, p, &d1);
        out[1] = d1;
        return 2;
    }
    if (IS(KELPO_GetResultText)) {
        out[0] = (int64_t)(intptr_t)KELPO_GetResultText((int32_t)in[0]);
        return 1;
    }
    if (IS(KELPO_WaitCANTxRoom)) {
        /* Looked up by name: the header of an older library does not declare it. */
        int32_t (*wait)(uint16_t, uint8_t, uint32_t);
        *(void **)&wait = dlsym(RTLD_DEFAULT, "KELPO_WaitCANTxRoom");
        if (!wait) return -1;
        out[0] = wait(s, p, (uint32_t)in[2]);
        return 1;
    }
    return -1;
}
