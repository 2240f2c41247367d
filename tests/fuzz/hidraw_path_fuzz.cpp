// hidraw_path_fuzz.cpp - interface paths: what FormatHidrawPath writes parses
// back into the same names, and every text ParseHidrawPath accepts is exactly the path
// FormatHidrawPath makes of its parts.
//
// Input: vendor and product ID (4 bytes), the output size byte, then the device name,
// the node name and a free text, separated by NUL bytes.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "link/os/hidraw_parse.h"

namespace {

std::string Hex4(unsigned v) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (int shift = 12; shift >= 0; shift -= 4) s += kDigits[(v >> shift) & 0xF];
    return s;
}

bool NodeName(const std::string &s) {
    if (s.size() <= 6 || s.compare(0, 6, "hidraw") != 0) return false;
    return s.find_first_not_of("0123456789", 6) == std::string::npos;
}

void CheckFormat(uint16_t vendor, uint16_t product, const std::string &device, const std::string &node, size_t size) {
    std::string want = "hidraw:/vid_" + Hex4(vendor) + "&pid_" + Hex4(product) + "/" + device + "/" + node;
    bool good = !device.empty() && !node.empty() && device.find('/') == std::string::npos &&
                node.find('/') == std::string::npos && device.size() < HIDRAW_NAME_MAX &&
                node.size() < HIDRAW_NAME_MAX && want.size() < size;
    std::vector<char> buffer(size + 8, '\x5A');
    int rc = FormatHidrawPath(vendor, product, device.c_str(), node.c_str(), buffer.data(), size);
    for (size_t i = size; i < buffer.size(); i++) FUZZ_CHECK(buffer[i] == '\x5A', "written past %zu bytes", size);
    if (!good) {
        FUZZ_CHECK(rc == -1, "'%s' '%s' in %zu bytes: %d", device.c_str(), node.c_str(), size, rc);
        return;
    }
    FUZZ_CHECK(rc == (int)want.size() && want == buffer.data(), "formatted '%s'", buffer.data());
    char deviceOut[HIDRAW_NAME_MAX], nodeOut[HIDRAW_NAME_MAX];
    rc = ParseHidrawPath(buffer.data(), deviceOut, nodeOut);
    FUZZ_CHECK(rc == (NodeName(node) ? 0 : -1), "parse of '%s': %d", buffer.data(), rc);
    if (rc == 0) FUZZ_CHECK(device == deviceOut && node == nodeOut, "parts of '%s'", buffer.data());
}

void CheckParse(const std::string &text) {
    char device[HIDRAW_NAME_MAX], node[HIDRAW_NAME_MAX];
    if (ParseHidrawPath(text.c_str(), device, node) != 0) return;
    unsigned vendor = (unsigned)std::stoul(text.substr(12, 4), nullptr, 16);
    unsigned product = (unsigned)std::stoul(text.substr(21, 4), nullptr, 16);
    char again[512];
    int rc = FormatHidrawPath((uint16_t)vendor, (uint16_t)product, device, node, again, sizeof again);
    FUZZ_CHECK(rc >= 0 && text == again, "accepted '%s', which formats as '%s'", text.c_str(), again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 5) return 0;
    uint16_t vendor = (uint16_t)(data[0] | data[1] << 8), product = (uint16_t)(data[2] | data[3] << 8);
    size_t outSize = 1 + data[4] % 160;
    std::string rest((const char *)data + 5, size - 5);
    std::vector<std::string> parts;
    size_t begin = 0;
    for (size_t end; (end = rest.find('\0', begin)) != std::string::npos; begin = end + 1)
        parts.push_back(rest.substr(begin, end - begin));
    parts.push_back(rest.substr(begin));
    parts.resize(3);
    CheckFormat(vendor, product, parts[0], parts[1], outSize);
    CheckParse(parts[2]);
    CheckParse(parts[0]);
    return 0;
}
