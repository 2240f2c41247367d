// device_list_test.cpp - discovery against simulated interfaces: the filters on the
// path, serial parsing, the list order, carry-over on rescans.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "link/device_list.h"
#include "quorix_kelpo_sim.h"

namespace {

using Listed = std::vector<std::pair<uint16_t, uint32_t>>;

Listed List() {
    uint16_t products[255];
    uint32_t serials[255];
    uint8_t n = KELPO_ListDevice(products, serials);
    Listed out;
    for (uint8_t i = 0; i < n; i++) out.emplace_back(products[i], serials[i]);
    return out;
}

std::string Path(const char *vendor, const char *product, int n) {
    return std::string("\\\\?\\hid#vid_") + vendor + "&pid_" + product + "#test&" + std::to_string(n) +
           "#{4d1e55b2-f16f-11cf-88cb-001111000030}";
}

class DeviceListTest : public ::testing::Test {
protected:
    void SetUp() override {
        KELPOSIM_Reset();
        ASSERT_EQ(RC_OK, KELPO_ScanDevice());
    }
    void TearDown() override {
        KELPOSIM_Reset();
        KELPO_ScanDevice();
    }
};

TEST(ParseHex32, StrtoulRulesAt32Bits) {
    struct Case {
        const char *text;
        uint32_t value;
    } cases[] = {
        {"12345678", 0x12345678},
        {"abcdef01", 0xABCDEF01},
        {"123456789", 0xFFFFFFFF},
        {"", 0},
        {"xyz", 0},
        {"  \t0x1A", 0x1A},
        {"0X1az", 0x1A},
        {"0x", 0},
        {"+ff", 0xFF},
        {"-1", 0xFFFFFFFF},
        {"-0x10", 0xFFFFFFF0},
        {"00000000000000000007", 7},
        {"0c41", 0x0C41},
        {"0C42", 0x0C42},
        {"zz41", 0},
    };
    for (const Case &c : cases) EXPECT_EQ(c.value, ParseHex32(c.text)) << '"' << c.text << '"';
}

TEST_F(DeviceListTest, OrderedByProductThenSerial) {
    KELPOSIM_Plug(0x0C41, 5);
    KELPOSIM_Plug(0x0C42, 1);
    KELPOSIM_Plug(0x0C41, 3);
    ASSERT_EQ(RC_OK, KELPO_ScanDevice());
    EXPECT_EQ(Listed({{0x0C41, 3}, {0x0C41, 5}, {0x0C42, 1}}), List());
}

TEST_F(DeviceListTest, EmptySetListsNothing) {
    uint16_t products[1] = {0xAAAA};
    uint32_t serials[1] = {0xBBBB};
    EXPECT_EQ(0, KELPO_ListDevice(products, serials));
    EXPECT_EQ(0xAAAA, products[0]);
    EXPECT_EQ(0xBBBBu, serials[0]);
}

TEST_F(DeviceListTest, PathFilters) {
    struct Case {
        std::string path;
        bool listed;
        uint16_t productId;
    } cases[] = {
        {Path("6e3d", "0c41", 1), true, 0x0C41},
        {Path("6e3d", "0C42", 2), true, 0x0C42},  // product characters in upper case pass
        {Path("6E3D", "0c41", 3), false, 0},      // vendor characters must be lower case
        {Path("6e3d", "0c43", 4), false, 0},
        {Path("6e3d", "wxyz", 5), true, 0x0000},  // not hexadecimal: product ID 0
        {Path("1234", "0c41", 6), false, 0},
        // Shorter paths: the product text ends with the path (none at all: 0), and
        // a path too short for the vendor text is no logger.
        {"\\\\?\\hid#vid_6e3d&pid_0c4", false, 0},  // 0x0C4 is no logger's product
        {"\\\\?\\hid#vid_6e3d&pid_0", true, 0x0000},
        {"\\\\?\\hid#vid_6e3d&pid_", true, 0x0000},  // 21 characters: no product text
        {"\\\\?\\hid#vid_6e3d", true, 0x0000},       // 16: just the vendor text
        {"\\\\?\\hid#vid_6e3", false, 0},
        {"", false, 0},
    };
    for (const Case &c : cases) {
        KELPOSIM_Reset();
        ASSERT_GE(KELPOSIM_PlugRaw(c.path.c_str(), "0000ABCD", 0xFF00, 1), 0) << c.path;
        ASSERT_EQ(RC_OK, KELPO_ScanDevice());
        Listed expected;
        if (c.listed) expected.emplace_back(c.productId, 0xABCD);
        EXPECT_EQ(expected, List()) << c.path;
    }
}

TEST_F(DeviceListTest, UsageMustBeTheLoggers) {
    KELPOSIM_PlugRaw(Path("6e3d", "0c41", 1).c_str(), "1", 0xFF00, 2);
    KELPOSIM_PlugRaw(Path("6e3d", "0c41", 2).c_str(), "2", 0xFF01, 1);
    KELPOSIM_PlugRaw(Path("6e3d", "0c41", 3).c_str(), "3", 0xFF00, 1);
    ASSERT_EQ(RC_OK, KELPO_ScanDevice());
    EXPECT_EQ(Listed({{0x0C41, 3}}), List());
}

TEST_F(DeviceListTest, SerialTexts) {
    std::string ninetyNine(98, '0');
    struct Case {
        std::string text;
        uint32_t serial;
    } cases[] = {{"12345678", 0x12345678}, {"123456789", 0xFFFFFFFF}, {"", 0}, {"serial", 0},
                 {ninetyNine + "5", 5},    {ninetyNine + "05", 0}};
    int n = 0;
    for (const Case &c : cases) {
        KELPOSIM_Reset();
        KELPOSIM_PlugRaw(Path("6e3d", "0c41", ++n).c_str(), c.text.c_str(), 0xFF00, 1);
        ASSERT_EQ(RC_OK, KELPO_ScanDevice());
        EXPECT_EQ(Listed({{0x0C41, c.serial}}), List()) << c.text;
    }
}

TEST_F(DeviceListTest, SameIdsTwiceLaterFoundFirst) {
    KELPOSIM_PlugRaw(Path("6e3d", "0c41", 1).c_str(), "7", 0xFF00, 1);
    KELPOSIM_PlugRaw(Path("6e3d", "0c41", 2).c_str(), "7", 0xFF00, 1);
    ASSERT_EQ(RC_OK, KELPO_ScanDevice());
    ASSERT_EQ(Listed({{0x0C41, 7}, {0x0C41, 7}}), List());
    EXPECT_NE(std::string::npos, std::string(deviceList.head->interfacePath).find("test&2"));
}

TEST_F(DeviceListTest, RescanCarriesKnownLoggersOverWithoutProbing) {
    int32_t held = KELPOSIM_Plug(0x0C41, 0x10);
    int32_t gone = KELPOSIM_Plug(0x0C42, 0x20);
    ASSERT_EQ(RC_OK, KELPO_ScanDevice());
    DeviceEntry *first = deviceList.head;
    // A probe would now fail: a carried-over entry must not be probed again.
    KELPOSIM_SetOpenable(held, 0);
    KELPOSIM_Unplug(gone);
    int32_t blocked = KELPOSIM_Plug(0x0C41, 0x05);
    KELPOSIM_SetOpenable(blocked, 0);  // a new logger that cannot be probed is not listed
    ASSERT_EQ(RC_OK, KELPO_ScanDevice());
    EXPECT_EQ(Listed({{0x0C41, 0x10}}), List());
    EXPECT_EQ(first, deviceList.head);
    // Plugged again, the logger comes back under a new path and is listed anew.
    KELPOSIM_Plug(0x0C42, 0x20);
    KELPOSIM_SetOpenable(blocked, 1);
    ASSERT_EQ(RC_OK, KELPO_ScanDevice());
    EXPECT_EQ(Listed({{0x0C41, 0x05}, {0x0C41, 0x10}, {0x0C42, 0x20}}), List());
}

TEST(DeviceListCount, NeverReportsMoreThanItWrites) {
    DeviceList saved = deviceList;
    deviceList.head = nullptr;
    std::vector<DeviceEntry> entries(300);
    for (uint32_t i = 0; i < entries.size(); i++) {
        entries[i] = DeviceEntry{nullptr, nullptr, nullptr, 0x0C41, 1000 - i, 0};
        InsertEntry(&deviceList, &entries[i]);
    }
    std::vector<uint16_t> products(301, 0);
    std::vector<uint32_t> serials(301, 0);
    EXPECT_EQ(255, KELPO_ListDevice(products.data(), serials.data()));
    EXPECT_EQ(701u, serials[0]);
    EXPECT_EQ(955u, serials[254]);
    EXPECT_EQ(0u, serials[255]);
    deviceList = saved;
}

}  // namespace
