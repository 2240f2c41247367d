// slot_fixture.h - a slot marked open with its locks but without threads or device, so
// that queue, dispatch and packer can be driven by hand.
#pragma once

#include <gtest/gtest.h>

#include "buffers/device_buffers.h"
#include "link/link_slots.h"
#include "protocol/exchange_state.h"

class ManualSlot : public ::testing::Test {
protected:
    static constexpr uint16_t kSlot = 5;

    void SetUp() override {
        slot = &linkSlots[kSlot];
        block = &deviceBuffers[kSlot];
        ASSERT_EQ(0, PlatformLockCreate(&slot->queueLock));
        slot->queueWriteIndex = slot->queueReadIndex = 0;
        slot->queueCount = 0;
        slot->slotIndex = kSlot;
        slot->isOpen = 1;
        ClearDeviceBuffers(block);
        ClearAnswer(kSlot);
        block->lastTxPort = 0;
    }

    void TearDown() override {
        slot->isOpen = 0;
        PlatformLockDestroy(&slot->queueLock);
    }

    // The packet of the oldest queued report, taken out of the queue.
    std::vector<uint8_t> TakeQueuedReport() {
        std::vector<uint8_t> report(slot->outputQueue[slot->queueReadIndex % QUEUE_REPORTS],
                                    slot->outputQueue[slot->queueReadIndex % QUEUE_REPORTS] + HID_REPORT_BYTES);
        TakeReport(slot);
        return report;
    }

    uint32_t RxBytes(uint8_t port) {
        uint32_t n = 0;
        GetRxBufCount(block, port, &n);
        return n;
    }

    LinkSlot *slot = nullptr;
    DeviceBuffers *block = nullptr;
    ExchangeState *exchange = &exchangeStates[kSlot];
};
