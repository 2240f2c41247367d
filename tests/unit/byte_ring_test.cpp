// byte_ring_test.cpp - limits, refusals and wrap-around of the receive and transmit rings.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "buffers/device_buffers.h"

namespace {

DeviceBuffers &Block() {
    DeviceBuffers &b = deviceBuffers[7];
    ClearDeviceBuffers(&b);
    return b;
}

std::vector<uint8_t> Bytes(size_t n, uint8_t first) {
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

TEST(ByteRing, RxRingHoldsOneRecordLessThanItsStorage) {
    DeviceBuffers &b = Block();
    uint8_t record[24] = {};
    for (uint32_t i = 0; i < 102399; i++) ASSERT_EQ(24, PutRxBuf(&b, 1, record, 24)) << i;
    EXPECT_EQ(-1, PutRxBuf(&b, 1, record, 24));
    EXPECT_EQ(RX_RING_LIMIT, b.rx[0].byteCount);
    EXPECT_EQ(0u, b.rx[1].byteCount);
}

TEST(ByteRing, TxRingHolds127Records) {
    DeviceBuffers &b = Block();
    uint8_t record[16] = {};
    for (int i = 0; i < 127; i++) ASSERT_EQ(16, PutTxBuf(&b, 2, record, 16)) << i;
    EXPECT_EQ(-1, PutTxBuf(&b, 2, record, 16));
    EXPECT_EQ(TX_RING_LIMIT, b.tx[1].byteCount);
}

TEST(ByteRing, PutIsWholeOrNothing) {
    DeviceBuffers &b = Block();
    b.rx[0].byteCount = RX_RING_LIMIT - 24;  // room for exactly one more record
    b.rx[0].writeOffset = RX_RING_LIMIT - 24;
    std::vector<uint8_t> two(48, 0xAB);
    EXPECT_EQ(-1, PutRxBuf(&b, 1, two.data(), 48));
    EXPECT_EQ(RX_RING_LIMIT - 24, b.rx[0].byteCount);
    EXPECT_EQ(RX_RING_LIMIT - 24, b.rx[0].writeOffset);
    // A count that would wrap a naive "count + n <= limit" test is refused too.
    EXPECT_EQ(-1, PutRxBuf(&b, 1, two.data(), 0xFFFFFFF0u));
    EXPECT_EQ(-1, PutTxBuf(&b, 1, two.data(), 0xFFFFFFFFu));
}

TEST(ByteRing, ZeroLengthAndBadPorts) {
    DeviceBuffers &b = Block();
    uint8_t byte = 1, out = 0;
    EXPECT_EQ(-1, PutRxBuf(&b, 1, &byte, 0));
    EXPECT_EQ(-1, PutTxBuf(&b, 1, &byte, 0));
    EXPECT_EQ(0, GetRxBuf(&b, 1, &out, 0));
    EXPECT_EQ(0, GetTxBuf(&b, 2, &out, 0));
    for (uint8_t port : {0, 3, 255}) {
        uint32_t count = 77;
        EXPECT_EQ(-1, PutRxBuf(&b, port, &byte, 1));
        EXPECT_EQ(-1, GetTxBuf(&b, port, &out, 0));
        EXPECT_EQ(-1, GetRxBufCount(&b, port, &count));
        EXPECT_EQ(77u, count);
        EXPECT_EQ(-1, ClearTxBuf(&b, port));
    }
    EXPECT_EQ(0u, b.rx[0].byteCount + b.tx[0].byteCount + b.tx[1].byteCount);
}

TEST(ByteRing, RxCopiesSplitAtTheEndOfStorage) {
    DeviceBuffers &b = Block();
    b.rx[0].readOffset = b.rx[0].writeOffset = RX_RING_LIMIT;  // 24 bytes before the end
    std::vector<uint8_t> in = Bytes(48, 1);
    ASSERT_EQ(48, PutRxBuf(&b, 1, in.data(), 48));
    EXPECT_EQ(24u, b.rx[0].writeOffset);
    EXPECT_EQ(48u, b.rx[0].byteCount);
    EXPECT_EQ(1, b.rxData[0][RX_RING_LIMIT]);
    EXPECT_EQ(25, b.rxData[0][0]);
    std::vector<uint8_t> out(48);
    ASSERT_EQ(0, GetRxBuf(&b, 1, out.data(), 48));
    EXPECT_EQ(in, out);
    EXPECT_EQ(24u, b.rx[0].readOffset);
    EXPECT_EQ(0u, b.rx[0].byteCount);
}

TEST(ByteRing, TxWrapsToTheStartExactly) {
    DeviceBuffers &b = Block();
    b.tx[0].readOffset = b.tx[0].writeOffset = TX_RING_LIMIT;
    std::vector<uint8_t> in = Bytes(16, 9);
    ASSERT_EQ(16, PutTxBuf(&b, 1, in.data(), 16));
    EXPECT_EQ(0u, b.tx[0].writeOffset);
    std::vector<uint8_t> second = Bytes(32, 100);
    ASSERT_EQ(32, PutTxBuf(&b, 1, second.data(), 32));
    std::vector<uint8_t> out(48);
    ASSERT_EQ(0, GetTxBuf(&b, 1, out.data(), 48));
    EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin()));
    EXPECT_TRUE(std::equal(second.begin(), second.end(), out.begin() + 16));
    EXPECT_EQ(32u, b.tx[0].readOffset);
}

TEST(ByteRing, RefusedGetChangesNothing) {
    DeviceBuffers &b = Block();
    std::vector<uint8_t> in = Bytes(23, 0);
    ASSERT_EQ(23, PutRxBuf(&b, 2, in.data(), 23));
    std::vector<uint8_t> out(24, 0xEE);
    EXPECT_EQ(-1, GetRxBuf(&b, 2, out.data(), 24));
    EXPECT_EQ(std::vector<uint8_t>(24, 0xEE), out);
    EXPECT_EQ(23u, b.rx[1].byteCount);
    EXPECT_EQ(0u, b.rx[1].readOffset);
}

TEST(ByteRing, PeekLeavesBytesAndSkipTakesThem) {
    DeviceBuffers &b = Block();
    b.tx[1].readOffset = b.tx[1].writeOffset = 2040;  // the peek has to split
    std::vector<uint8_t> in = Bytes(32, 50);
    ASSERT_EQ(32, PutTxBuf(&b, 2, in.data(), 32));
    std::vector<uint8_t> out(32);
    ASSERT_EQ(0, PeekTxBuf(&b, 2, out.data(), 32));
    EXPECT_EQ(in, out);
    EXPECT_EQ(32u, b.tx[1].byteCount);
    EXPECT_EQ(-1, SkipTxBuf(&b, 2, 48));
    ASSERT_EQ(0, SkipTxBuf(&b, 2, 16));
    EXPECT_EQ(16u, b.tx[1].byteCount);
    ASSERT_EQ(0, GetTxBuf(&b, 2, out.data(), 16));
    EXPECT_TRUE(std::equal(in.begin() + 16, in.end(), out.begin()));
}

TEST(ByteRing, ClearEmptiesOneRingOnly) {
    DeviceBuffers &b = Block();
    uint8_t record[24] = {};
    ASSERT_EQ(24, PutRxBuf(&b, 1, record, 24));
    ASSERT_EQ(24, PutRxBuf(&b, 2, record, 24));
    ASSERT_EQ(16, PutTxBuf(&b, 1, record, 16));
    EXPECT_EQ(0, ClearRxBuf(&b, 1));
    EXPECT_EQ(0u, b.rx[0].byteCount);
    EXPECT_EQ(0u, b.rx[0].readOffset + b.rx[0].writeOffset);
    EXPECT_EQ(24u, b.rx[1].byteCount);
    EXPECT_EQ(16u, b.tx[0].byteCount);
}

}  // namespace
