// kelpo_example.cpp - the library through its C++ interface, quorix_kelpo.hpp: find the
// first logger, open it, read its firmware version and clock, send one frame on port 1
// and print what the logger receives for two seconds, waiting for frames as they come.
// Link it with QUORIX_KELPO, or with QUORIX_KELPO_sim to run it against the simulator's
// virtual logger.
#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

#include "quorix_kelpo.hpp"

namespace kelpo = quorix::kelpo;

int main() {
    using std::chrono::steady_clock;
    try {
        std::printf("library version %d\n", static_cast<int>(KELPO_GetDllVersion()));
        std::vector<kelpo::Device> devices = kelpo::scan();
        if (devices.empty()) {
            std::fprintf(stderr, "kelpo_example: no logger found\n");
            return 1;
        }
        kelpo::Logger logger = kelpo::Logger::open(devices[0]);  // closed however main is left
        std::printf("opened logger %08X (product 0x%04X) in slot %u\n", static_cast<unsigned>(devices[0].serial_number),
                    devices[0].product_id, logger.slot());

        uint16_t firmware = logger.firmware_version();
        kelpo::DateTime t = logger.clock();
        std::printf("firmware 0x%04X, clock %04u-%02u-%02u %02u:%02u:%02u\n", firmware, t.year, t.month, t.day, t.hour,
                    t.minute, t.second);

        if (!logger.send(1, kelpo::Frame(0x123, {0xDE, 0xAD, 0xBE, 0xEF}), std::chrono::milliseconds(100))) {
            std::fprintf(stderr, "kelpo_example: the transmit buffer stayed full\n");
            return 1;
        }
        std::printf("sent 123#DEADBEEF on port 1\n");

        // Receive on both ports for two seconds: receive_any() sleeps in the library until
        // a frame waits on either port or the time given is up.
        int received = 0;
        const auto until = steady_clock::now() + std::chrono::seconds(2);
        for (;;) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(until - steady_clock::now());
            if (left.count() <= 0) break;
            std::optional<kelpo::Frame> frame = logger.receive_any(left);
            if (!frame) continue;
            std::printf("port %u  %0*X  [%u]", frame->port, frame->extended ? 8 : 3, static_cast<unsigned>(frame->id),
                        frame->length);
            for (size_t i = 0; i < frame->size() && !frame->remote; i++) std::printf(" %02X", frame->data[i]);
            std::printf("%s\n", frame->remote ? " remote" : "");
            ++received;
        }
        std::printf("received %d frames\n", received);
        return 0;
    } catch (const std::system_error &e) {
        // e.code().value() is the library's result, e.what() the function and its text.
        std::fprintf(stderr, "kelpo_example: %s (0x%X)\n", e.what(), static_cast<unsigned>(e.code().value()));
        return 1;
    }
}
