// hidraw_parse_test.cpp - the Linux backend's parsers against fixtures: uevent texts,
// report descriptors, serial-number strings and interface paths.
#include "link/os/hidraw_parse.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The logger's own descriptor: vendor page 0xFF00, usage 1, 1024-byte input and output.
const Bytes kLogger = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x96,
                       0x00, 0x04, 0x09, 0x01, 0x81, 0x02, 0x96, 0x00, 0x04, 0x09, 0x01, 0x91, 0x02, 0xC0};

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes &part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

struct DescriptorCase {
    const char *name;
    Bytes bytes;
    int result;
    uint16_t page, usage;
};

TEST(ReportDescriptor, TopLevelCollection) {
    // A boot mouse: Generic Desktop / Mouse with a nested physical collection.
    const Bytes mouse = {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00, 0x05, 0x09, 0x19,
                         0x01, 0x29, 0x03, 0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02,
                         0x95, 0x01, 0x75, 0x05, 0x81, 0x03, 0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15,
                         0x81, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x02, 0x81, 0x06, 0xC0, 0xC0};
    const std::vector<DescriptorCase> cases = {
        {"logger", kLogger, 0, 0xFF00, 1},
        {"mouse with nested collection", mouse, 0, 0x0001, 0x0002},
        {"second top-level collection ignored", Join({kLogger, mouse}), 0, 0xFF00, 1},
        {"nested collections with other usages",
         {0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x06, 0x00, 0xFF, 0x09,
          0x07, 0xA1, 0x02, 0x09, 0x08, 0xA1, 0x00, 0xC0, 0xC0, 0xC0},
         0,
         0x000C,
         1},
        {"long items skipped", Join({{0xFE, 0x03, 0x10, 0xA1, 0x01, 0xC0}, kLogger, {0xFE, 0x00, 0x20}}), 0, 0xFF00, 1},
        {"extended usage names its page", {0x05, 0x01, 0x0B, 0x01, 0x00, 0x00, 0xFF, 0xA1, 0x01, 0xC0}, 0, 0xFF00, 1},
        {"extended usage on page 0", {0x05, 0x01, 0x0B, 0x05, 0x00, 0x00, 0x00, 0xA1, 0x01, 0xC0}, 0, 0x0000, 5},
        {"page in force at the main item", {0x09, 0x01, 0x06, 0x00, 0xFF, 0xA1, 0x01, 0xC0}, 0, 0xFF00, 1},
        {"first of several usages", {0x06, 0x00, 0xFF, 0x09, 0x03, 0x09, 0x04, 0xA1, 0x01, 0xC0}, 0, 0xFF00, 3},
        {"usage of an earlier main item not kept",
         {0x06, 0x00, 0xFF, 0x09, 0x05, 0x81, 0x02, 0xA1, 0x01, 0xC0},
         0,
         0xFF00,
         0},
        {"4-byte usage page", {0x07, 0x00, 0xFF, 0x00, 0x00, 0x09, 0x01, 0xA1, 0x01, 0xC0}, 0, 0xFF00, 1},
        {"push and pop restore the page",
         {0x06, 0x00, 0xFF, 0xA4, 0x05, 0x01, 0xB4, 0x09, 0x01, 0xA1, 0x01, 0xC0},
         0,
         0xFF00,
         1},
        {"unknown and reserved items ignored",
         {0x0C, 0xFD, 0x12, 0x34, 0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0xC0, 0x00},
         0,
         0xFF00,
         1},
        {"empty", {}, -1, 0, 0},
        {"no collection", {0x06, 0x00, 0xFF, 0x09, 0x01, 0x81, 0x02}, -1, 0, 0},
        {"end collection first", {0xC0, 0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0xC0}, -1, 0, 0},
        {"one end collection too many", Join({kLogger, {0xC0}}), -1, 0, 0},
        {"trailing item cut short", Join({kLogger, {0x26, 0xFF}}), -1, 0, 0},
        {"long item runs past the end", Join({kLogger, {0xFE, 0x05, 0x10, 0x01, 0x02}}), -1, 0, 0},
        {"long item header cut short", Join({kLogger, {0xFE, 0x05}}), -1, 0, 0},
        {"pop without push", {0xB4, 0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0xC0}, -1, 0, 0},
        {"garbage", {0xFF, 0xFF, 0xFF}, -1, 0, 0},
    };
    for (const DescriptorCase &c : cases) {
        uint16_t page = 0xBEEF, usage = 0xBEEF;
        EXPECT_EQ(ParseTopCollection(c.bytes.data(), c.bytes.size(), &page, &usage), c.result) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(page, c.page) << c.name;
            EXPECT_EQ(usage, c.usage) << c.name;
        } else {
            EXPECT_EQ(page, 0xBEEF) << c.name << ": written on failure";
            EXPECT_EQ(usage, 0xBEEF) << c.name << ": written on failure";
        }
    }
}

TEST(ReportDescriptor, PushStackOverflowFails) {
    Bytes bytes(16, 0xA4);
    Bytes ok = Join({bytes, kLogger});
    uint16_t page, usage;
    EXPECT_EQ(ParseTopCollection(ok.data(), ok.size(), &page, &usage), 0);
    Bytes overflow = Join({bytes, {0xA4}, kLogger});
    EXPECT_EQ(ParseTopCollection(overflow.data(), overflow.size(), &page, &usage), -1);
}

TEST(ReportDescriptor, EveryTruncationOfTheLoggersFails) {
    // Read from a buffer of exactly that size, so a read past the end shows under ASan.
    for (size_t length = 0; length < kLogger.size(); ++length) {
        std::vector<uint8_t> cut(kLogger.begin(), kLogger.begin() + length);
        uint16_t page, usage;
        EXPECT_EQ(ParseTopCollection(cut.data(), cut.size(), &page, &usage), -1) << "length " << length;
    }
}

TEST(ReportDescriptor, RandomBytesNeverWriteOnFailure) {
    std::mt19937 random(7);
    for (int round = 0; round < 20000; ++round) {
        std::vector<uint8_t> bytes(random() % 40);
        for (uint8_t &b : bytes) b = (uint8_t)random();
        uint16_t page = 0xBEEF, usage = 0xBEEF;
        int result = ParseTopCollection(bytes.data(), bytes.size(), &page, &usage);
        ASSERT_TRUE(result == 0 || result == -1);
        if (result == -1) {
            ASSERT_TRUE(page == 0xBEEF && usage == 0xBEEF);
        }
    }
}

struct UeventCase {
    const char *name;
    std::string text;
    int result;
    uint16_t vendor, product;
    std::string uniq;
};

TEST(Uevent, IdsAndUniq) {
    const std::string logger =
        "DRIVER=hid-generic\nHID_ID=0003:00006E3D:00000C41\nHID_NAME=QUORIX KELPO\n"
        "HID_PHYS=usb-0000:00:14.0-2/input0\nHID_UNIQ=1234ABCD\nMODALIAS=hid:b0003g0001v00006E3Dp00000C41\n";
    const std::vector<UeventCase> cases = {
        {"logger", logger, 0, 0x6E3D, 0x0C41, "1234ABCD"},
        {"no final newline", "HID_ID=0003:00006E3D:00000C42\nHID_UNIQ=00FF", 0, 0x6E3D, 0x0C42, "00FF"},
        {"lower case, short fields, bluetooth", "HID_ID=5:6e3d:c41\n", 0, 0x6E3D, 0x0C41, ""},
        {"empty uniq", "HID_UNIQ=\nHID_ID=0003:00001234:00005678\n", 0, 0x1234, 0x5678, ""},
        {"uniq with spaces and UTF-8", "HID_ID=0003:00006E3D:00000C41\nHID_UNIQ=ab c\xc3\xa9\n", 0, 0x6E3D, 0x0C41,
         "ab c\xc3\xa9"},
        {"look-alike keys",
         "XHID_ID=0003:00001111:00002222\nHID_IDS=1\nHID_ID=0003:00006E3D:00000C41\n"
         "HID_UNIQUE=x\nHID_UNIQ=77\n",
         0, 0x6E3D, 0x0C41, "77"},
        {"no HID_ID", "DRIVER=hid-generic\nHID_UNIQ=1234\n", -1, 0, 0, ""},
        {"HID_ID empty", "HID_ID=\n", -1, 0, 0, ""},
        {"HID_ID two fields", "HID_ID=0003:00006E3D\n", -1, 0, 0, ""},
        {"HID_ID vendor beyond 16 bits", "HID_ID=0003:00016E3D:00000C41\n", -1, 0, 0, ""},
        {"HID_ID nine digits", "HID_ID=0003:000006E3D:00000C41\n", -1, 0, 0, ""},
        {"HID_ID trailing junk", "HID_ID=0003:00006E3D:00000C41x\n", -1, 0, 0, ""},
        {"HID_ID not hexadecimal", "HID_ID=0003:0000GE3D:00000C41\n", -1, 0, 0, ""},
        {"empty text", "", -1, 0, 0, ""},
    };
    for (const UeventCase &c : cases) {
        uint16_t vendor = 0xBEEF, product = 0xBEEF;
        char uniq[64] = "untouched";
        EXPECT_EQ(ParseHidUevent(c.text.data(), c.text.size(), &vendor, &product, uniq, sizeof uniq), c.result)
            << c.name;
        if (c.result == 0) {
            EXPECT_EQ(vendor, c.vendor) << c.name;
            EXPECT_EQ(product, c.product) << c.name;
            EXPECT_EQ(std::string(uniq), c.uniq) << c.name;
        } else {
            EXPECT_EQ(vendor, 0xBEEF) << c.name;
            EXPECT_STREQ(uniq, "untouched") << c.name;
        }
    }
}

TEST(Uevent, LongUniqIsCut) {
    std::string text = "HID_ID=0003:00006E3D:00000C41\nHID_UNIQ=" + std::string(100, 'A') + "\n";
    uint16_t vendor, product;
    char uniq[10];
    ASSERT_EQ(ParseHidUevent(text.data(), text.size(), &vendor, &product, uniq, sizeof uniq), 0);
    EXPECT_EQ(std::string(uniq), std::string(9, 'A'));
}

std::u16string Convert(const std::string &text, size_t units = 256) {
    std::vector<uint16_t> out(units, 0xAAAA);
    Utf8ToUtf16(text.data(), text.size(), out.data(), units);
    std::u16string result;
    for (size_t i = 0; i < units && out[i] != 0; ++i) result += (char16_t)out[i];
    EXPECT_LT(result.size(), units) << "no NUL within the buffer";
    return result;
}

TEST(SerialString, Utf8ToUtf16) {
    struct Case {
        const char *name;
        std::string text;
        std::u16string expected;
    };
    const std::vector<Case> cases = {
        {"ascii", "1234ABCD", u"1234ABCD"},
        {"empty", "", u""},
        {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", u"\u00e9\u20ac\U0001F600"},
        {"lone continuation byte",
         "A\x80"
         "B",
         u"A\uFFFDB"},
        {"overlong", "\xc0\xaf", u"\uFFFD\uFFFD"},
        {"overlong three-byte", "\xe0\x80\xaf", u"\uFFFD\uFFFD\uFFFD"},
        {"cut short sequence",
         "\xe2\x82"
         "A",
         u"\uFFFDA"},
        {"cut short at the end", "A\xf0\x9f\x98", u"A\uFFFD"},
        {"encoded surrogate", "\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"invalid lead bytes",
         "\xf5\xff"
         "1",
         u"\uFFFD\uFFFD1"},
        {"NUL ends the text",
         std::string("12\0"
                     "34",
                     5),
         u"12"},
    };
    for (const Case &c : cases) EXPECT_EQ(Convert(c.text), c.expected) << c.name;
}

TEST(SerialString, CutToTheBuffer) {
    EXPECT_EQ(Convert(std::string(300, '7')), std::u16string(255, u'7'));
    EXPECT_EQ(Convert("abc", 1), u"");
    // A surrogate pair that would not fit before the NUL is left out whole.
    EXPECT_EQ(Convert("ab\xf0\x9f\x98\x80", 4), u"ab");
    EXPECT_EQ(Convert("ab\xf0\x9f\x98\x80", 5), u"ab\U0001F600");
}

TEST(InterfacePath, FormatsWithIdsAtTheWindowsPositions) {
    char path[HIDRAW_PATH_MAX];
    ASSERT_GT(FormatHidrawPath(0x6E3D, 0x0C41, "0003:6E3D:0C41.0002", "hidraw3", path, sizeof path), 0);
    std::string text = path;
    EXPECT_EQ(text, "hidraw:/vid_6e3d&pid_0c41/0003:6E3D:0C41.0002/hidraw3");
    EXPECT_EQ(text.substr(12, 4), "6e3d");
    EXPECT_EQ(text.substr(21, 4), "0c41");

    char device[HIDRAW_NAME_MAX], node[HIDRAW_NAME_MAX];
    ASSERT_EQ(ParseHidrawPath(path, device, node), 0);
    EXPECT_STREQ(device, "0003:6E3D:0C41.0002");
    EXPECT_STREQ(node, "hidraw3");
}

TEST(InterfacePath, RefusesWhatItCannotCarry) {
    char path[HIDRAW_PATH_MAX];
    EXPECT_EQ(FormatHidrawPath(1, 2, "", "hidraw0", path, sizeof path), -1);
    EXPECT_EQ(FormatHidrawPath(1, 2, "a/b", "hidraw0", path, sizeof path), -1);
    EXPECT_EQ(FormatHidrawPath(1, 2, "dev", "../hidraw0", path, sizeof path), -1);
    EXPECT_EQ(FormatHidrawPath(1, 2, std::string(HIDRAW_NAME_MAX, 'x').c_str(), "hidraw0", path, sizeof path), -1);
    EXPECT_EQ(FormatHidrawPath(1, 2, "dev", "hidraw0", path, 30), -1);

    const char *bad[] = {
        "",
        "hidraw:/vid_6e3d&pid_0c41/dev",
        "hidraw:/vid_6E3D&pid_0c41/dev/hidraw0",
        "hidraw:/vid_6e3d&pid_0c4g/dev/hidraw0",
        "hidraw:/vid_6e3d&pidX0c41/dev/hidraw0",
        "hidraw:/vid_6e3d&pid_0c41//hidraw0",
        "hidraw:/vid_6e3d&pid_0c41/dev/hidraw",
        "hidraw:/vid_6e3d&pid_0c41/dev/hidraw0/x",
        "hidraw:/vid_6e3d&pid_0c41/dev/../../etc/passwd",
        "\\\\?\\hid#vid_6e3d&pid_0c41#7&1&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}",
    };
    for (const char *text : bad) {
        char device[HIDRAW_NAME_MAX] = "untouched", node[HIDRAW_NAME_MAX] = "untouched";
        EXPECT_EQ(ParseHidrawPath(text, device, node), -1) << text;
        EXPECT_STREQ(device, "untouched") << text;
    }
}

TEST(InterfacePath, NodeNames) {
    EXPECT_TRUE(IsHidrawNodeName("hidraw0"));
    EXPECT_TRUE(IsHidrawNodeName("hidraw123"));
    EXPECT_FALSE(IsHidrawNodeName("hidraw"));
    EXPECT_FALSE(IsHidrawNodeName("hidraw1a"));
    EXPECT_FALSE(IsHidrawNodeName("hiddev0"));
    EXPECT_FALSE(IsHidrawNodeName(""));
}

}  // namespace
