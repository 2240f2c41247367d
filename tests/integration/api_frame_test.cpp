// api_frame_test.cpp - the version constant and the order of the entry checks of every
// slot-taking export.
#include "all_exports.h"
#include "sim_fixture.h"

namespace {

TEST(ApiFrame, VersionConstant) {
    EXPECT_EQ(1000100, KELPO_GetDllVersion());
}

using EntryChecks = SimTest;

TEST_F(EntryChecks, SlotIsCheckedBeforeAnythingElse) {
    for (const SlotExport &e : SlotExports()) {
        EXPECT_EQ(RC_LINK_BASE + LINK_BAD_SLOT, e.call(8, 3)) << e.name;
        EXPECT_EQ(RC_LINK_BASE + LINK_BAD_SLOT, e.call(0xFFFF, 1)) << e.name;
        EXPECT_EQ(RC_LINK_BASE + LINK_NOT_OPEN, e.call(3, 3)) << e.name;
    }
}

TEST_F(EntryChecks, BadPortIsRefusedAndSendsNothing) {
    uint16_t slot = PlugAndOpen();
    for (const SlotExport &e : SlotExports()) {
        if (!e.takesPort) continue;
        for (uint8_t port : {0, 3, 255}) EXPECT_EQ(RC_BAD_PORT, e.call(slot, port)) << e.name << " " << int(port);
    }
    // The first report the logger sees is the one sent after all those calls.
    ASSERT_EQ(RC_OK, KELPO_ResetModule(slot));
    EXPECT_EQ(Bytes({0x3A, 0, 0xE0, 0, 0, 0}), Head(NextSent(), 6));
}

TEST_F(EntryChecks, ClosedSlotRefusesEveryExport) {
    uint16_t slot = PlugAndOpen();
    ASSERT_EQ(RC_OK, KELPO_CloseDevice(slot));
    for (const SlotExport &e : SlotExports()) EXPECT_EQ(RC_LINK_BASE + LINK_NOT_OPEN, e.call(slot, 1)) << e.name;
}

}  // namespace
