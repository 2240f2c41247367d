// settings_test.cpp - every module and port setting of quorix::kelpo::Logger beside the C
// call it wraps, on one virtual logger: the same request reaches the logger and the same
// values come back.
#include <functional>
#include <vector>

#include "cpp_fixture.h"

namespace {

using Values = std::vector<double>;

void Ok(int32_t result) {
    EXPECT_EQ(RC_OK, result);
}

struct Setting {
    const char *name;
    bool perPort;  // run for port 1 and port 2
    std::function<Values(kelpo::Logger &, uint8_t port)> viaCpp;
    std::function<Values(uint16_t slot, uint8_t port)> viaC;
};

// Writes first (values other than the logger's defaults, told apart per port), then the
// reads that see them; the reset last, since it restores the defaults.
const Setting kSettings[] = {
    {"set_clock", false,
     [](kelpo::Logger &l, uint8_t) {
         l.set_clock(kelpo::DateTime{2031, 7, 14, 9, 26, 53});
         return Values{};
     },
     [](uint16_t s, uint8_t) {
         Ok(KELPO_SetRTCTime(s, 2031, 7, 14, 9, 26, 53));
         return Values{};
     }},
    {"set_clock out of range", false,
     [](kelpo::Logger &l, uint8_t) {
         l.set_clock(kelpo::DateTime{2044, 13, 32, 24, 60, 60});
         return Values{};
     },
     [](uint16_t s, uint8_t) {
         Ok(KELPO_SetRTCTime(s, 2044, 13, 32, 24, 60, 60));
         return Values{};
     }},
    {"set_clock again", false,
     [](kelpo::Logger &l, uint8_t) {
         l.set_clock(kelpo::DateTime{2031, 7, 14, 9, 26, 53});
         return Values{};
     },
     [](uint16_t s, uint8_t) {
         Ok(KELPO_SetRTCTime(s, 2031, 7, 14, 9, 26, 53));
         return Values{};
     }},
    {"set_led", false,
     [](kelpo::Logger &l, uint8_t) {
         l.set_led(0x5A);
         return Values{};
     },
     [](uint16_t s, uint8_t) {
         Ok(KELPO_SetLED(s, 0x5A));
         return Values{};
     }},
    {"set_serial_number", false,
     [](kelpo::Logger &l, uint8_t) {
         l.set_serial_number(0xCAFE0001);
         return Values{};
     },
     [](uint16_t s, uint8_t) {
         Ok(KELPO_SetSN(s, 0xCAFE0001));
         return Values{};
     }},
    {"set_qc_led_flag", false,
     [](kelpo::Logger &l, uint8_t) {
         l.set_qc_led_flag(1);
         return Values{};
     },
     [](uint16_t s, uint8_t) {
         Ok(KELPO_SetQCLedFlag(s, 1));
         return Values{};
     }},
    {"set_op_mode", true,
     [](kelpo::Logger &l, uint8_t p) {
         l.set_op_mode(p, kelpo::OpMode{uint16_t(0x0100 + p), 0x0304});
         return Values{};
     },
     [](uint16_t s, uint8_t p) {
         Ok(KELPO_SetCANOPMode(s, p, uint16_t(0x0100 + p), 0x0304));
         return Values{};
     }},
    {"set_bit_rate", true,
     [](kelpo::Logger &l, uint8_t p) {
         l.set_bit_rate(p, kelpo::WordPair{250000u + p, 0x36B});
         return Values{};
     },
     [](uint16_t s, uint8_t p) {
         Ok(KELPO_SetCANBaudSP(s, p, 250000u + p, 0x36B));
         return Values{};
     }},
    {"set_filter", true,
     [](kelpo::Logger &l, uint8_t p) {
         l.set_filter(p, kelpo::Filter{1, 0x102u + p, 0xF0000003u});
         return Values{};
     },
     [](uint16_t s, uint8_t p) {
         Ok(KELPO_SetCANFilter(s, p, 1, 0x102u + p, 0xF0000003u));
         return Values{};
     }},
    {"firmware_version", false, [](kelpo::Logger &l, uint8_t) { return Values{double(l.firmware_version())}; },
     [](uint16_t s, uint8_t) {
         uint16_t v = 0;
         Ok(KELPO_GetFwVer(s, &v));
         return Values{double(v)};
     }},
    {"clock", false,
     [](kelpo::Logger &l, uint8_t) {
         kelpo::DateTime t = l.clock();
         return Values{double(t.year), double(t.month),  double(t.day),
                       double(t.hour), double(t.minute), double(t.second)};
     },
     [](uint16_t s, uint8_t) {
         uint16_t y = 0;
         uint8_t mo = 0, d = 0, h = 0, mi = 0, se = 0;
         Ok(KELPO_GetRTCTime(s, &y, &mo, &d, &h, &mi, &se));
         return Values{double(y), double(mo), double(d), double(h), double(mi), double(se)};
     }},
    {"battery", false, [](kelpo::Logger &l, uint8_t) { return Values{double(l.battery())}; },
     [](uint16_t s, uint8_t) {
         float v = 0;
         Ok(KELPO_GetRTCBattery(s, &v));
         return Values{double(v)};
     }},
    {"module_status", false, [](kelpo::Logger &l, uint8_t) { return Values{double(l.module_status())}; },
     [](uint16_t s, uint8_t) {
         uint32_t v = 0;
         Ok(KELPO_GetModuleStatus(s, &v));
         return Values{double(v)};
     }},
    {"baud_sw", true, [](kelpo::Logger &l, uint8_t p) { return Values{double(l.baud_sw(p))}; },
     [](uint16_t s, uint8_t p) {
         uint8_t v = 0;
         Ok(KELPO_GetCANBaudSW(s, p, &v));
         return Values{double(v)};
     }},
    {"op_mode", true,
     [](kelpo::Logger &l, uint8_t p) {
         kelpo::OpMode m = l.op_mode(p);
         return Values{double(m.mode1), double(m.mode2)};
     },
     [](uint16_t s, uint8_t p) {
         uint16_t a = 0, b = 0;
         Ok(KELPO_GetCANOPMode(s, p, &a, &b));
         return Values{double(a), double(b)};
     }},
    {"can_status", true,
     [](kelpo::Logger &l, uint8_t p) {
         kelpo::WordPair w = l.can_status(p);
         return Values{double(w.word1), double(w.word2)};
     },
     [](uint16_t s, uint8_t p) {
         uint32_t a = 0, b = 0;
         Ok(KELPO_GetCANStatus(s, p, &a, &b));
         return Values{double(a), double(b)};
     }},
    {"user_bit_rate", true,
     [](kelpo::Logger &l, uint8_t p) {
         kelpo::WordPair w = l.user_bit_rate(p);
         return Values{double(w.word1), double(w.word2)};
     },
     [](uint16_t s, uint8_t p) {
         uint32_t a = 0, b = 0;
         Ok(KELPO_GetCANUDefBaudSP(s, p, &a, &b));
         return Values{double(a), double(b)};
     }},
    {"bit_rate", true,
     [](kelpo::Logger &l, uint8_t p) {
         kelpo::WordPair w = l.bit_rate(p);
         return Values{double(w.word1), double(w.word2)};
     },
     [](uint16_t s, uint8_t p) {
         uint32_t a = 0, b = 0;
         Ok(KELPO_GetCANBaudSP(s, p, &a, &b));
         return Values{double(a), double(b)};
     }},
    {"filter", true,
     [](kelpo::Logger &l, uint8_t p) {
         kelpo::Filter f = l.filter(p);
         return Values{double(f.filter), double(f.word1), double(f.word2)};
     },
     [](uint16_t s, uint8_t p) {
         uint8_t f = 0;
         uint32_t a = 0, b = 0;
         Ok(KELPO_GetCANFilter(s, p, &f, &a, &b));
         return Values{double(f), double(a), double(b)};
     }},
    {"reset", false,
     [](kelpo::Logger &l, uint8_t) {
         l.reset();
         return Values{};
     },
     [](uint16_t s, uint8_t) {
         Ok(KELPO_ResetModule(s));
         return Values{};
     }},
};

using Settings = CppTest;

TEST_F(Settings, EachAsTheCCallOnTheSameLogger) {
    // The logger's clock all but stopped, so that two reads in a row agree.
    ASSERT_EQ(0, KELPOSIM_SetClockError(device, -999999999, 0));
    for (const Setting &setting : kSettings) {
        for (uint8_t port = 1; port <= (setting.perPort ? 2 : 1); port++) {
            SCOPED_TRACE(std::string(setting.name) + " port " + std::to_string(port));
            TakeSent();
            Values cpp = setting.viaCpp(logger, port);
            // A reset is not answered: its packet may leave after the call returns.
            std::vector<std::vector<uint8_t>> cppSent;
            support::WaitFor([&] {
                for (auto &packet : TakeSent()) cppSent.push_back(packet);
                return !cppSent.empty();
            });
            Values c = setting.viaC(logger.slot(), port);
            std::vector<std::vector<uint8_t>> cSent;
            support::WaitFor([&] {
                for (auto &packet : TakeSent()) cSent.push_back(packet);
                return !cSent.empty();
            });
            ASSERT_EQ(1u, cppSent.size());
            EXPECT_EQ(cSent, cppSent) << "the C++ call sent another request than the C call";
            EXPECT_EQ(c, cpp);
        }
    }
}

// The reads see what the writes set, and the defaults the virtual logger documents.
TEST_F(Settings, ReadsSeeWrites) {
    EXPECT_EQ(6, logger.baud_sw(1));
    EXPECT_EQ(5, logger.baud_sw(2));
    EXPECT_FLOAT_EQ(3.0f, logger.battery());
    EXPECT_EQ(250000u, logger.bit_rate(2).word1);
    logger.set_filter(2, kelpo::Filter{7, 0x1FFFFFFF, 0x80000001});
    kelpo::Filter f = logger.filter(2);
    EXPECT_EQ(7, f.filter);
    EXPECT_EQ(0x1FFFFFFFu, f.word1);
    EXPECT_EQ(0x80000001u, f.word2);
    EXPECT_EQ(0u, logger.filter(1).word1);
    logger.set_op_mode(1, kelpo::OpMode{0xFFFF, 2});
    EXPECT_EQ(0xFFFF, logger.op_mode(1).mode1);
    EXPECT_EQ(2, logger.op_mode(1).mode2);
    logger.set_clock(kelpo::DateTime{2030, 2, 31, 12, 0, 0});  // rolls over in the logger
    kelpo::DateTime t = logger.clock();
    EXPECT_EQ(2030, t.year);
    EXPECT_EQ(3, t.month);
    EXPECT_EQ(3, t.day);
}

}  // namespace
