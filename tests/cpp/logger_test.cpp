// logger_test.cpp - quorix::kelpo::Logger's life (scan, open, the close on every way out
// of a scope, moves) and its errors: each result family thrown and returned, with the
// library's texts.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>

#include "cpp_fixture.h"

namespace {

static_assert(!std::is_copy_constructible_v<kelpo::Logger>, "a Logger owns its slot");
static_assert(!std::is_copy_assignable_v<kelpo::Logger>, "a Logger owns its slot");
static_assert(std::is_nothrow_move_constructible_v<kelpo::Logger>);
static_assert(std::is_nothrow_move_assignable_v<kelpo::Logger>);
static_assert(std::is_base_of_v<std::system_error, kelpo::error>);

// Whether the slot is open, asked of the C library.
bool SlotOpen(uint16_t slot) {
    uint16_t version;
    return KELPO_GetFwVer(slot, &version) == RC_OK;
}

using LoggerLife = CppTest;

TEST_F(LoggerLife, ScanListsAndOpenBySerialScansForANewLogger) {
    ASSERT_GE(KELPOSIM_Plug(0x0C42, 0x00000002), 0);
    // Not listed yet: the open by serial number scans for it.
    kelpo::Logger second = kelpo::Logger::open(0x00000002);
    ASSERT_TRUE(second.is_open());
    EXPECT_NE(logger.slot(), second.slot());
    std::vector<kelpo::Device> listed = kelpo::listed();
    std::vector<kelpo::Device> expected = {{kProduct, kSerial}, {0x0C42, 0x00000002}};
    EXPECT_EQ(expected, listed);
    EXPECT_EQ(expected, kelpo::scan());

    std::error_code code;
    kelpo::Logger none = kelpo::Logger::open(0x0BADBEEF, code);
    EXPECT_EQ(kelpo::result::no_device, code);
    EXPECT_FALSE(none.is_open());
    EXPECT_EQ(0xFFFF, none.slot());
}

TEST_F(LoggerLife, ClosedOnEveryWayOutOfAScope) {
    logger.close();
    const kelpo::Device plugged{kProduct, kSerial};
    struct Exit {
        const char *name;
        std::function<void(uint16_t &)> leave;  // opens a Logger, notes its slot, leaves
    };
    const Exit exits[] = {
        {"exception",
         [&](uint16_t &slot) {
             try {
                 kelpo::Logger l = kelpo::Logger::open(plugged);
                 slot = l.slot();
                 throw std::runtime_error("leaving");
             } catch (const std::runtime_error &) {
             }
         }},
        {"early return",
         [&](uint16_t &slot) {
             auto body = [&](bool leaveEarly) {
                 kelpo::Logger l = kelpo::Logger::open(plugged);
                 slot = l.slot();
                 if (leaveEarly) return;
                 ADD_FAILURE() << "not left early";
             };
             body(true);
         }},
        {"moved into a scope that ends",
         [&](uint16_t &slot) {
             kelpo::Logger outer = kelpo::Logger::open(plugged);
             slot = outer.slot();
             {
                 kelpo::Logger inner = std::move(outer);
                 EXPECT_FALSE(outer.is_open());
                 EXPECT_TRUE(SlotOpen(slot));
             }
             EXPECT_FALSE(SlotOpen(slot)) << "the Logger moved into the scope closed it";
         }},
        {"moved-from Logger destroyed first",
         [&](uint16_t &slot) {
             std::optional<kelpo::Logger> source{kelpo::Logger::open(plugged)};
             slot = source->slot();
             kelpo::Logger target = std::move(*source);
             source.reset();
             EXPECT_TRUE(SlotOpen(slot)) << "a moved-from Logger closed the slot it gave away";
         }},
    };
    for (const Exit &exit : exits) {
        SCOPED_TRACE(exit.name);
        uint16_t slot = 0xFFFF;
        exit.leave(slot);
        ASSERT_LT(slot, KELPO_MAX_SLOTS);
        EXPECT_FALSE(SlotOpen(slot));
        // Closed, so it opens again.
        kelpo::Logger again = kelpo::Logger::open(plugged);
        EXPECT_TRUE(again.is_open());
    }
}

TEST_F(LoggerLife, MoveAssignmentClosesWhatItHeld) {
    ASSERT_GE(KELPOSIM_Plug(kProduct, 0x00000003), 0);
    kelpo::Logger other = kelpo::Logger::open(0x00000003);
    uint16_t first = logger.slot(), second = other.slot();
    logger = std::move(other);
    EXPECT_FALSE(SlotOpen(first));
    EXPECT_TRUE(SlotOpen(second));
    EXPECT_EQ(second, logger.slot());
    EXPECT_FALSE(other.is_open());
    EXPECT_EQ(0x0103, logger.firmware_version());
    // A closed Logger asks nothing of the library: another logger opened into the slot
    // it had is not reached through it.
    logger.close();
    kelpo::Logger placeholder = kelpo::Logger::open(kSerial);  // takes the lowest slot, first's
    kelpo::Logger reopened = kelpo::Logger::open(0x00000003);
    EXPECT_EQ(second, reopened.slot());
    std::error_code code;
    logger.set_led(1, code);
    EXPECT_EQ(kelpo::result::not_open, code);
    EXPECT_TRUE(TakeSent().empty());
}

TEST_F(LoggerLife, AGoneLoggerIsSaidAndKeepsItsFrames) {
    const Record record = MakeRecord(0x7, 1, {0x42}, 0, 0);
    ASSERT_EQ(0, KELPOSIM_Receive(device, 1, record.data(), 1));
    ASSERT_EQ(0, KELPOSIM_Receive(device, 1, record.data(), 1));
    ASSERT_TRUE(support::WaitFor([&] { return logger.pending(1) == 2; }));
    EXPECT_EQ(kelpo::State::present, logger.state());

    ASSERT_EQ(0, KELPOSIM_Unplug(device));
    ASSERT_TRUE(support::WaitFor([&] { return logger.state() == kelpo::State::gone; }));
    uint8_t state = 1;
    ASSERT_EQ(RC_OK, KELPO_GetDeviceState(logger.slot(), &state));
    EXPECT_EQ(KELPO_DEVICE_GONE, state);
    for (int i = 0; i < 2; i++) {
        std::optional<kelpo::Frame> frame = logger.receive(1, milliseconds(1000));
        ASSERT_TRUE(frame.has_value()) << "a frame received before the loss";
        EXPECT_EQ(0x42, frame->data[0]);
    }
    // Then the wait does not wait: it says the logger went.
    auto start = Clock::now();
    std::error_code code;
    EXPECT_FALSE(logger.receive(1, kelpo::forever, code).has_value());
    EXPECT_EQ(kelpo::result::device_gone, code);
    EXPECT_LT(Clock::now() - start, milliseconds(2000));
    EXPECT_THROW(logger.receive(1, kelpo::forever), kelpo::error);

    // Closed, and back: the same logger opens again by its serial number.
    logger.close();
    EXPECT_EQ(kelpo::State::gone, logger.state(code));
    EXPECT_EQ(kelpo::result::not_open, code);
    ASSERT_GE(KELPOSIM_Plug(kProduct, kSerial), 0);
    logger = kelpo::Logger::open(kSerial);
    EXPECT_EQ(kelpo::State::present, logger.state());
    EXPECT_EQ(0x0103, logger.firmware_version());
}

// ---- Errors --------------------------------------------------------------------------

struct ErrorCase {
    const char *name;
    int32_t expected;
    std::optional<kelpo::result> named;
    std::function<void(int32_t device)> setUp;
    // The call, through the throwing form (code null) or the error_code form.
    std::function<void(kelpo::Logger &, std::error_code *code)> call;
};

void SetLed(kelpo::Logger &l, std::error_code *code) {
    if (code) l.set_led(1, *code);
    else l.set_led(1);
}

const ErrorCase kErrorCases[] = {
    {"not open", RC_LINK_BASE + LINK_NOT_OPEN, kelpo::result::not_open, nullptr,
     [](kelpo::Logger &, std::error_code *code) {
         kelpo::Logger closed;
         if (code) closed.firmware_version(*code);
         else closed.firmware_version();
     }},
    {"bad port", RC_BAD_PORT, kelpo::result::bad_port, nullptr,
     [](kelpo::Logger &l, std::error_code *code) {
         if (code) l.filter(3, *code);
         else l.filter(3);
     }},
    {"refused with status 5", 5, std::nullopt, [](int32_t d) { KELPOSIM_SetAnswer(d, 1, 5); }, SetLed},
    {"refused with status 255", 255, std::nullopt, [](int32_t d) { KELPOSIM_SetAnswer(d, 1, 255); }, SetLed},
    {"no answer", RC_TIMEOUT, kelpo::result::timeout, [](int32_t d) { KELPOSIM_SetAnswer(d, 2, 0); }, SetLed},
    {"no such logger", RC_LINK_BASE + LINK_NO_DEVICE, kelpo::result::no_device, nullptr,
     [](kelpo::Logger &, std::error_code *code) {
         const kelpo::Device absent{kProduct, 0x0BADBEEF};
         if (code) kelpo::Logger::open(absent, *code);
         else kelpo::Logger::open(absent);
     }},
    {"already open", RC_LINK_BASE + LINK_IN_USE, kelpo::result::in_use, nullptr,
     [](kelpo::Logger &, std::error_code *code) {
         if (code) kelpo::Logger::open(kelpo::Device{kProduct, kSerial}, *code);
         else kelpo::Logger::open(kelpo::Device{kProduct, kSerial});
     }},
    {"output queue full", RC_LINK_BASE + LINK_QUEUE_FULL, kelpo::result::queue_full,
     [](int32_t d) { KELPOSIM_StallWrites(d, 1); },
     [](kelpo::Logger &l, std::error_code *code) {
         // The writer holds one report, the queue eight: a reset more than that fails.
         for (int i = 0; i < 12; i++) {
             if (code) {
                 l.reset(*code);
                 if (*code) return;
             } else {
                 l.reset();
             }
         }
     }},
    {"last write failed", RC_LINK_BASE + LINK_WRITE_FAILED, kelpo::result::write_failed,
     [](int32_t d) { KELPOSIM_FailWrites(d, 100000); },
     [](kelpo::Logger &l, std::error_code *code) {
         // The first frame goes out in a write that fails; a later send is told.
         for (int i = 0; i < 500; i++) {
             if (code) {
                 EXPECT_TRUE(l.send(1, kelpo::Frame(0x100, {1}), *code)) << "a frame the library queued";
                 if (*code) return;
             } else {
                 EXPECT_TRUE(l.send(1, kelpo::Frame(0x100, {1})));
             }
             std::this_thread::sleep_for(milliseconds(2));
         }
     }},
    {"logger gone", RC_LINK_BASE + LINK_DEVICE_GONE, kelpo::result::device_gone, [](int32_t d) { KELPOSIM_Unplug(d); },
     [](kelpo::Logger &l, std::error_code *code) {
         EXPECT_TRUE(support::WaitFor([&] { return l.state() == kelpo::State::gone; }));
         if (code) EXPECT_FALSE(l.send(1, kelpo::Frame(0x100, {1}), milliseconds(1000), *code));
         else EXPECT_FALSE(l.send(1, kelpo::Frame(0x100, {1}), milliseconds(1000)));
     }},
};

class Errors : public CppTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(Errors, ThrownAndReturnedWithTheLibrarysText) {
    const ErrorCase &c = GetParam();
    if (c.setUp) c.setUp(device);
    const std::string text = KELPO_GetResultText(c.expected);

    std::error_code code;
    c.call(logger, &code);
    EXPECT_EQ(c.expected, code.value());
    EXPECT_EQ(&kelpo::result_category(), &code.category());
    EXPECT_EQ(text, code.message());
    if (c.named) {
        EXPECT_EQ(*c.named, code);
    }
    EXPECT_EQ(c.expected >= 1 && c.expected <= 255, kelpo::is_refusal(code));

    bool thrown = false;
    try {
        c.call(logger, nullptr);
    } catch (const std::system_error &e) {  // what callers that know no kelpo::error catch
        thrown = true;
        EXPECT_NE(nullptr, dynamic_cast<const kelpo::error *>(&e));
        EXPECT_EQ(code, e.code());
        const std::string what = e.what();
        EXPECT_EQ(0u, what.rfind("KELPO_", 0)) << what;  // names the C function
        EXPECT_NE(std::string::npos, what.find(text)) << what;
    }
    EXPECT_TRUE(thrown);
}

INSTANTIATE_TEST_SUITE_P(EveryFamily, Errors, ::testing::ValuesIn(kErrorCases),
                         [](const ::testing::TestParamInfo<ErrorCase> &param) {
                             std::string name;
                             for (const char *p = param.param.name; *p; p++) {
                                 if (std::isalnum((unsigned char)*p)) name += *p;
                             }
                             return name;
                         });

TEST(ResultCategory, MessagesAreTheLibrarysTexts) {
    const int32_t values[] = {RC_OK,       1,           4,          255,     0x10001, 0x10002, 0x10003,
                              0x10004,     0x10005,     0x10006,    0x10007, 0x1000A, 0x1000B, RC_TIMEOUT,
                              RC_BAD_PORT, RC_RX_EMPTY, RC_TX_FULL, 0x10008, 256,     0x20000, -1};
    for (int32_t value : values) {
        EXPECT_EQ(std::string(KELPO_GetResultText(value)), kelpo::result_category().message(value)) << value;
    }
    EXPECT_STREQ("quorix_kelpo", kelpo::result_category().name());
    EXPECT_FALSE(kelpo::make_error_code(kelpo::result::ok));
    EXPECT_EQ(kelpo::result_code(RC_TX_FULL), kelpo::result::tx_full);
    EXPECT_NE(kelpo::result_code(RC_TX_FULL), std::error_code(RC_TX_FULL, std::generic_category()));
    EXPECT_FALSE(kelpo::is_refusal(std::error_code(5, std::generic_category())));
}

}  // namespace
