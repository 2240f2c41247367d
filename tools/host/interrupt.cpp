// interrupt.cpp - the portable half of Ctrl-C: the flag, the pause it ends, the hook.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "host/interrupt_state.h"
#include "host/tool_platform.h"

namespace kelpo {

namespace {
std::atomic<int> caughtSignal{0};
void (*interruptHook)() = nullptr;  // set before any other thread starts
std::atomic<void (*)()> interruptWake{nullptr};
std::mutex pauseMutex;
// Never destroyed: the Ctrl-C thread may still be waking it while the program exits,
// since a command that saw the flag may end at once.
std::condition_variable &pauseWake = *new std::condition_variable;
}  // namespace

void SetInterruptHook(void (*hook)()) {
    interruptHook = hook;
}

void RaiseInterrupt(int signalNumber) {
    {
        std::lock_guard<std::mutex> lock(pauseMutex);
        caughtSignal.store(signalNumber);
    }
    pauseWake.notify_all();
}

void RunInterruptHook() {
    if (interruptHook != nullptr) interruptHook();
    if (void (*wake)() = interruptWake.load()) wake();
}

void SetInterruptWake(void (*wake)()) {
    interruptWake.store(wake);
}

bool Interrupted() {
    return caughtSignal.load() != 0;
}

int InterruptSignal() {
    return caughtSignal.load();
}

void ForgetInterrupt() {
    caughtSignal.store(0);
}

bool PauseUnlessInterrupted(std::chrono::steady_clock::duration pause) {
    std::unique_lock<std::mutex> lock(pauseMutex);
    return !pauseWake.wait_for(lock, pause, [] { return caughtSignal.load() != 0; });
}

}  // namespace kelpo
