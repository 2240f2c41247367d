// sim_control.cpp - the KELPOSIM_ control functions of the simulator build, each a
// thin door into the hub.
#include "quorix_kelpo_sim.h"
#include "sim/sim_hub.h"

using kelposim::Hub;

extern "C" KELPO_API int32_t KELPOSIM_Reset(void) {
    return Hub::Instance().Reset();
}

extern "C" KELPO_API int32_t KELPOSIM_Plug(uint16_t productId, uint32_t serialNumber) {
    return Hub::Instance().Plug(productId, serialNumber, false);
}

extern "C" KELPO_API int32_t KELPOSIM_PlugRaw(const char *interfacePath, const char *serialText, uint16_t usagePage,
                                              uint16_t usage) {
    return Hub::Instance().PlugRaw(interfacePath, serialText, usagePage, usage);
}

extern "C" KELPO_API int32_t KELPOSIM_Unplug(int32_t id) {
    return Hub::Instance().Unplug(id);
}

extern "C" KELPO_API int32_t KELPOSIM_SetOpenable(int32_t id, int32_t openable) {
    return Hub::Instance().SetOpenable(id, openable != 0);
}

extern "C" KELPO_API int32_t KELPOSIM_SetAnswer(int32_t id, int32_t mode, uint32_t value) {
    return Hub::Instance().SetAnswer(id, mode, value);
}

extern "C" KELPO_API int32_t KELPOSIM_Inject(int32_t id, const uint8_t *packet, uint32_t length) {
    return Hub::Instance().Inject(id, packet, length);
}

extern "C" KELPO_API int32_t KELPOSIM_TakeReceived(int32_t id, uint8_t report[1025], uint64_t *arrivalNs) {
    return Hub::Instance().TakeReceived(id, report, arrivalNs);
}

extern "C" KELPO_API int32_t KELPOSIM_StallWrites(int32_t id, int32_t stall) {
    return Hub::Instance().StallWrites(id, stall != 0);
}

extern "C" KELPO_API int32_t KELPOSIM_FailWrites(int32_t id, uint32_t count) {
    return Hub::Instance().FailWrites(id, count);
}

extern "C" KELPO_API int32_t KELPOSIM_FailWriteCompletions(int32_t id, uint32_t count) {
    return Hub::Instance().FailWriteCompletions(id, count);
}

extern "C" KELPO_API int32_t KELPOSIM_Receive(int32_t id, uint8_t port, const uint8_t *records, uint32_t count) {
    return Hub::Instance().Receive(id, port, records, count);
}

extern "C" KELPO_API int32_t KELPOSIM_TakeTransmitted(int32_t id, uint8_t port, uint8_t *records, uint32_t maxCount) {
    return Hub::Instance().TakeTransmitted(id, port, records, maxCount);
}

extern "C" KELPO_API int32_t KELPOSIM_SetWired(int32_t id, int32_t wired) {
    return Hub::Instance().SetWired(id, wired != 0);
}

extern "C" KELPO_API int32_t KELPOSIM_SetBackgroundTraffic(int32_t id, int32_t on) {
    return Hub::Instance().SetBackgroundTraffic(id, on != 0);
}

extern "C" KELPO_API int32_t KELPOSIM_SetClockError(int32_t id, int32_t ratePpb, int64_t offsetNs) {
    return Hub::Instance().SetClockError(id, ratePpb, offsetNs);
}

extern "C" KELPO_API int32_t KELPOSIM_SetWireTiming(int32_t id, int32_t on) {
    return Hub::Instance().SetWireTiming(id, on != 0);
}
