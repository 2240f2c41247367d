/* msvc_consumer.c - a C program compiled and linked MSVC style (clang-cl, lld-link)
 * against the MSVC import library QUORIX_KELPO.lib, with no C runtime at all: its
 * entry point ends the process with the result of the checks. */
#include "consumer_checks.h"

__declspec(dllimport) void __stdcall ExitProcess(unsigned exitCode);

void ConsumerEntry(void) {
    ExitProcess((unsigned)RunConsumerChecks());
}
