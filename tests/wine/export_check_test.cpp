// export_check_test.cpp - loads a KELPO DLL as an application does (LoadLibraryA) and
// checks its export table: every function by name and by its ordinal, and nothing
// else; and a scan: for QUORIX_KELPO.dll through the system's own SetupAPI and HID
// stack, which has no logger under Wine. Built once per DLL (KELPO_DLL_NAME, with
// KELPO_SIMULATOR_DLL 1 for the simulator build).
#include <windows.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "export_table.h"

namespace {

typedef int32_t (*ScanDeviceFn)(void);
typedef uint8_t (*ListDeviceFn)(uint16_t *, uint32_t *);
typedef int32_t (*OpenDeviceFn)(uint16_t *, uint16_t, uint32_t);
typedef int32_t (*CloseDeviceFn)(uint16_t);
typedef int32_t (*GetDllVersionFn)(void);

const unsigned HIGHEST_ORDINAL_PROBED = 1024;

// Each test loads the DLL afresh and unloads it again, so each starts from a new load.
class LoadedDll : public ::testing::Test {
protected:
    void SetUp() override {
        module = LoadLibraryA(KELPO_DLL_NAME);
        ASSERT_NE(module, nullptr) << KELPO_DLL_NAME << " does not load, error " << GetLastError();
    }
    void TearDown() override {
        if (module != nullptr) FreeLibrary(module);
    }

    void *ByName(const char *name) const { return reinterpret_cast<void *>(GetProcAddress(module, name)); }
    void *ByOrdinal(unsigned ordinal) const {
        return reinterpret_cast<void *>(GetProcAddress(module, MAKEINTRESOURCEA(ordinal)));
    }
    template <typename Function>
    Function Export(const char *name) const {
        return reinterpret_cast<Function>(ByName(name));
    }

    // The names in the module's export directory, read from the loaded image.
    std::set<std::string> ExportedNames(std::string *moduleName) const {
        const BYTE *base = reinterpret_cast<const BYTE *>(module);
        const IMAGE_DOS_HEADER *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
        const IMAGE_NT_HEADERS64 *nt = reinterpret_cast<const IMAGE_NT_HEADERS64 *>(base + dos->e_lfanew);
        const IMAGE_DATA_DIRECTORY &entry = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
        const IMAGE_EXPORT_DIRECTORY *exports =
            reinterpret_cast<const IMAGE_EXPORT_DIRECTORY *>(base + entry.VirtualAddress);
        *moduleName = reinterpret_cast<const char *>(base + exports->Name);
        const DWORD *names = reinterpret_cast<const DWORD *>(base + exports->AddressOfNames);
        std::set<std::string> result;
        for (DWORD i = 0; i < exports->NumberOfNames; i++)
            result.insert(reinterpret_cast<const char *>(base + names[i]));
        return result;
    }

    HMODULE module = nullptr;
};

TEST_F(LoadedDll, EveryFunctionResolvesByNameAndByItsOrdinalToOneAddress) {
    for (const NamedExport &e : KELPO_EXPORTS) {
        void *byName = ByName(e.name);
        EXPECT_NE(byName, nullptr) << e.name;
        EXPECT_EQ(ByOrdinal(e.ordinal), byName) << e.name << " @" << e.ordinal;
    }
    for (const NamedExport &e : KELPO_EXTENSION_EXPORTS) {
        void *byName = ByName(e.name);
        EXPECT_NE(byName, nullptr) << e.name;
        EXPECT_EQ(ByOrdinal(e.ordinal), byName) << e.name << " @" << e.ordinal;
    }
    if (KELPO_SIMULATOR_DLL) {
        for (const char *name : KELPOSIM_EXPORTS) EXPECT_NE(ByName(name), nullptr) << name;
    }
}

TEST_F(LoadedDll, NoOrdinalOutsideTheTableResolves) {
    std::set<unsigned> table;
    for (const NamedExport &e : KELPO_EXPORTS) table.insert(e.ordinal);
    for (const NamedExport &e : KELPO_EXTENSION_EXPORTS) table.insert(e.ordinal);
    // The simulator's control functions have ordinals of their own; only they may
    // answer outside the table.
    std::set<void *> controls;
    if (KELPO_SIMULATOR_DLL) {
        for (const char *name : KELPOSIM_EXPORTS) controls.insert(ByName(name));
    }
    for (unsigned ordinal = 0; ordinal <= HIGHEST_ORDINAL_PROBED; ordinal++) {
        if (table.count(ordinal) != 0) continue;
        void *found = ByOrdinal(ordinal);
        if (found != nullptr) {
            EXPECT_EQ(controls.count(found), 1u) << "ordinal " << ordinal << " resolves";
        }
    }
}

TEST_F(LoadedDll, ExportDirectoryNamesExactlyTheTable) {
    std::set<std::string> expected;
    for (const NamedExport &e : KELPO_EXPORTS) expected.insert(e.name);
    for (const NamedExport &e : KELPO_EXTENSION_EXPORTS) expected.insert(e.name);
    if (KELPO_SIMULATOR_DLL) {
        for (const char *name : KELPOSIM_EXPORTS) expected.insert(name);
    }
    std::string moduleName;
    EXPECT_EQ(ExportedNames(&moduleName), expected);
    EXPECT_EQ(moduleName, KELPO_DLL_NAME);
}

TEST_F(LoadedDll, VersionIsAnsweredBeforeAnyOtherCall) {
    EXPECT_EQ(Export<GetDllVersionFn>("KELPO_GetDllVersion")(), 1000100);
}

TEST_F(LoadedDll, UnloadsCompletely) {
    FreeLibrary(module);
    module = nullptr;
    EXPECT_EQ(GetModuleHandleA(KELPO_DLL_NAME), nullptr);
    module = LoadLibraryA(KELPO_DLL_NAME);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(Export<GetDllVersionFn>("KELPO_GetDllVersion")(), 1000100);
}

#if KELPO_SIMULATOR_DLL
// At load the simulator holds one virtual logger; it is listed, opens and closes, and
// the DLL unloads afterwards with its slot threads gone.
TEST_F(LoadedDll, ScanListsTheVirtualLoggerPresentAtLoad) {
    ASSERT_EQ(Export<ScanDeviceFn>("KELPO_ScanDevice")(), 0);
    uint16_t productIds[8] = {};
    uint32_t serialNumbers[8] = {};
    ASSERT_EQ(Export<ListDeviceFn>("KELPO_ListDevice")(productIds, serialNumbers), 1);
    EXPECT_EQ(productIds[0], 0x0C41);
    EXPECT_EQ(serialNumbers[0], 0x12345678u);
    uint16_t slot = 0xCCCC;
    ASSERT_EQ(Export<OpenDeviceFn>("KELPO_OpenDevice")(&slot, 0x0C41, 0x12345678), 0);
    EXPECT_EQ(slot, 0);
    EXPECT_EQ(Export<CloseDeviceFn>("KELPO_CloseDevice")(slot), 0);
}
#else
// The system's HID class has no logger (Wine has none at all): the scan succeeds,
// twice, and lists nothing, so nothing can be opened.
TEST_F(LoadedDll, ScanThroughTheSystemHidStackFindsNoLogger) {
    auto scan = Export<ScanDeviceFn>("KELPO_ScanDevice");
    auto list = Export<ListDeviceFn>("KELPO_ListDevice");
    auto open = Export<OpenDeviceFn>("KELPO_OpenDevice");
    for (int round = 0; round < 2; round++) {
        ASSERT_EQ(scan(), 0);
        uint16_t productIds[4] = {0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA};
        uint32_t serialNumbers[4] = {0xBBBBBBBB, 0xBBBBBBBB, 0xBBBBBBBB, 0xBBBBBBBB};
        EXPECT_EQ(list(productIds, serialNumbers), 0);
        EXPECT_EQ(productIds[0], 0xAAAA);
        EXPECT_EQ(serialNumbers[0], 0xBBBBBBBBu);
    }
    uint16_t slot = 0xCCCC;
    EXPECT_EQ(open(&slot, 0x0C41, 0x12345678), 0x10003);
    EXPECT_EQ(open(&slot, 0x0000, 0), 0x10003);
    EXPECT_EQ(slot, 0xCCCC);
}
#endif

}  // namespace
