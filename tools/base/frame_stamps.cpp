// frame_stamps.cpp - decoding the stamps of received frames.
#include "base/frame_stamps.h"

namespace kelpo {

DeviceTime DecodeStamp(KelpoApi &api, const Received &received) {
    uint16_t year = 0;
    uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
    uint32_t subSecond = 0;
    api.CANTimeToDateTime(received.stampMinute, received.stampSecond, &year, &month, &day, &hour, &minute, &second,
                          &subSecond);
    return {year, month, day, hour, minute, second, subSecond};
}

int64_t StampMicroseconds(KelpoApi &api, const Received &received, const StampChoice &choice) {
    if (!choice.device) return received.hostMicroseconds;
    return DeviceMicroseconds(DecodeStamp(api, received), choice.subsecondHz);
}

}  // namespace kelpo
