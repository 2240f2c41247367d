// hidraw_descriptor_fuzz.cpp - ParseTopCollection against a reference that first cuts
// the report descriptor into items and then walks the items.
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "link/os/hidraw_parse.h"

namespace {

struct Item {
    bool isLong;
    int type, tag;
    unsigned size;
    uint32_t value;
};

// Cuts the descriptor into short and long items; false when one runs past the end.
bool Items(const uint8_t *d, size_t n, std::vector<Item> &items) {
    size_t pos = 0;
    while (pos < n) {
        if (d[pos] == 0xFE) {
            if (pos + 3 > n || pos + 3 + d[pos + 1] > n) return false;
            items.push_back({true, 0, 0, d[pos + 1], 0});
            pos += 3 + d[pos + 1];
            continue;
        }
        static const unsigned kSizes[4] = {0, 1, 2, 4};
        unsigned size = kSizes[d[pos] & 3];
        if (pos + 1 + size > n) return false;
        uint32_t value = 0;
        for (unsigned i = size; i-- > 0;) value = value << 8 | d[pos + 1 + i];
        items.push_back({false, (d[pos] >> 2) & 3, d[pos] >> 4, size, value});
        pos += 1 + size;
    }
    return true;
}

struct Result {
    int rc = -1;
    uint16_t page = 0, usage = 0;
};

Result Reference(const uint8_t *d, size_t n) {
    std::vector<Item> items;
    if (!Items(d, n, items)) return {};
    const size_t kPushLimit = 16;  // how deep the parser's global-state stack goes
    std::vector<uint32_t> stack;
    uint32_t page = 0;
    std::vector<Item> locals;  // local items since the last main item
    int depth = 0;
    Result found;
    bool haveFound = false;
    for (const Item &item : items) {
        if (item.isLong) continue;
        if (item.type == 0) {  // main
            if (item.tag == 0xA) {
                if (depth == 0 && !haveFound) {
                    haveFound = true;
                    found.rc = 0;
                    found.page = (uint16_t)page;
                    for (const Item &local : locals) {
                        if (local.tag != 0) continue;
                        found.usage = (uint16_t)local.value;
                        if (local.size == 4) found.page = (uint16_t)(local.value >> 16);
                        break;
                    }
                }
                depth++;
            } else if (item.tag == 0xC) {
                if (--depth < 0) return {};
            }
            locals.clear();
        } else if (item.type == 1) {  // global
            if (item.tag == 0) page = item.value & 0xFFFF;
            if (item.tag == 0xA) {
                if (stack.size() == kPushLimit) return {};
                stack.push_back(page);
            }
            if (item.tag == 0xB) {
                if (stack.empty()) return {};
                page = stack.back();
                stack.pop_back();
            }
        } else if (item.type == 2) {
            locals.push_back(item);
        }
    }
    if (depth != 0 || !haveFound) return {};
    return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Result want = Reference(data, size);
    uint16_t page = 0xBEEF, usage = 0xBEEF;
    int rc = ParseTopCollection(data, size, &page, &usage);
    FUZZ_CHECK(rc == want.rc, "result %d, reference %d", rc, want.rc);
    if (rc == 0) {
        FUZZ_CHECK(page == want.page && usage == want.usage, "%04X/%04X, reference %04X/%04X", page, usage, want.page,
                   want.usage);
    } else {
        FUZZ_CHECK(page == 0xBEEF && usage == 0xBEEF, "written on failure");
    }
    return 0;
}
