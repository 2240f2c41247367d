// open_probe.cpp - a second process for the kernel HID tests: it drives
// libQUORIX_KELPO.so on its own, one line command at a time, so a test can see what
// another process meets while it holds a logger open.
//   scan              -> RESULT COUNT [PRODUCT:SERIAL ...]   (hexadecimal)
//   open PRODUCT SERIAL -> RESULT SLOT
//   close SLOT        -> RESULT
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "quorix_kelpo.h"

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream args(line);
        std::string verb;
        args >> verb >> std::hex;
        if (verb == "scan") {
            int32_t result = KELPO_ScanDevice();
            uint16_t products[256];
            uint32_t serials[256];
            uint8_t count = KELPO_ListDevice(products, serials);
            printf("%x %x", (unsigned)result, count);
            for (int i = 0; i < count; ++i) printf(" %x:%x", products[i], serials[i]);
            printf("\n");
        } else if (verb == "open") {
            uint16_t product = 0, slot = 0xFFFF;
            uint32_t serial = 0;
            args >> product >> serial;
            int32_t result = KELPO_OpenDevice(&slot, product, serial);
            printf("%x %x\n", (unsigned)result, slot);
        } else if (verb == "close") {
            uint16_t slot = 0;
            args >> slot;
            printf("%x\n", (unsigned)KELPO_CloseDevice(slot));
        } else {
            printf("error unknown command\n");
        }
        fflush(stdout);
    }
    return 0;
}
