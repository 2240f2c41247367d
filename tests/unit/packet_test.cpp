// packet_test.cpp - the packet builders.
#include <gtest/gtest.h>

#include <vector>

#include "protocol/packet.h"

namespace {

TEST(Packet, HeaderFieldsAreLittleEndianAndReservedIsZero) {
    std::vector<uint8_t> out(1024, 0xCC);
    std::vector<uint8_t> payload(0x0102, 0x5A);
    uint32_t length = BuildSetPacket(0x1234, 0x0102, payload.data(), out.data());
    EXPECT_EQ(6u + 0x0102, length);
    EXPECT_EQ(std::vector<uint8_t>({PK_SET, 0x00, 0x34, 0x12, 0x02, 0x01}),
              std::vector<uint8_t>(out.begin(), out.begin() + 6));
    EXPECT_EQ(0x5A, out[6]);
    EXPECT_EQ(0x5A, out[length - 1]);
    EXPECT_EQ(0xCC, out[length]);  // bytes behind the packet keep their contents
}

TEST(Packet, EmptyPayloadIsSixBytesAndReadsNoPayload) {
    std::vector<uint8_t> out(16, 0xCC);
    EXPECT_EQ(6u, BuildGetPacket(0x11, 0, nullptr, out.data()));
    EXPECT_EQ(std::vector<uint8_t>({0x24, 0, 0x11, 0, 0, 0, 0xCC}), std::vector<uint8_t>(out.begin(), out.begin() + 7));
    EXPECT_EQ(6u, BuildDataPacket(0xE0, 0, nullptr, out.data()));
    EXPECT_EQ(std::vector<uint8_t>({0x3A, 0, 0xE0, 0, 0, 0}), std::vector<uint8_t>(out.begin(), out.begin() + 6));
}

TEST(Packet, LargestPayloadFillsOneReport) {
    std::vector<uint8_t> out(1024, 0xCC);
    std::vector<uint8_t> payload(1018, 7);
    EXPECT_EQ(1024u, BuildDataPacket(0, 1018, payload.data(), out.data()));
    EXPECT_EQ(7, out[1023]);
    // Only the low 16 bits of code and length count.
    EXPECT_EQ(6u, BuildGetPacket(0x10003, 0x10000, nullptr, out.data()));
    EXPECT_EQ(0x03, out[2]);
    EXPECT_EQ(0x00, out[3]);
}

}  // namespace
