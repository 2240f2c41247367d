// os_win32.cpp - OS services of the platform seam on Windows: critical sections,
// auto-reset events, time-critical threads, the performance counter and tick count,
// high-resolution waitable timers for deadline sleeps; and DllMain, which runs the
// library's load and unload hooks (or, where the library is linked into a program
// instead of a DLL, a static object that does).
#include <windows.h>

#include <mmsystem.h>

#include <atomic>
#include <new>

#include "link/hid_platform.h"

// Windows 10 1803 and later; older systems refuse the flag and get plain sleeps.
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

static_assert(sizeof(CRITICAL_SECTION) <= sizeof(PlatformLock::storage), "lock storage too small");
static_assert(alignof(CRITICAL_SECTION) <= alignof(PlatformLock), "lock storage misaligned");

static CRITICAL_SECTION *Section(PlatformLock *lock) {
    return reinterpret_cast<CRITICAL_SECTION *>(lock->storage);
}

int PlatformLockCreate(PlatformLock *lock) {
    // Cannot fail since Windows Vista; the placement new only starts the object's life.
    InitializeCriticalSection(new (lock->storage) CRITICAL_SECTION);
    return 0;
}

void PlatformLockDestroy(PlatformLock *lock) {
    DeleteCriticalSection(Section(lock));
}

void PlatformLockAcquire(PlatformLock *lock) {
    EnterCriticalSection(Section(lock));
}

void PlatformLockRelease(PlatformLock *lock) {
    LeaveCriticalSection(Section(lock));
}

// SRWLOCK_INIT and CONDITION_VARIABLE_INIT are zero: zero-filled storage is ready,
// and neither needs to be destroyed.
static_assert(sizeof(SRWLOCK) <= sizeof(PlatformStaticLock::storage), "lock storage too small");
static_assert(sizeof(CONDITION_VARIABLE) <= sizeof(PlatformCondition::storage), "condition storage too small");

static SRWLOCK *SrwLock(PlatformStaticLock *lock) {
    return reinterpret_cast<SRWLOCK *>(lock->storage);
}

static CONDITION_VARIABLE *Condition(PlatformCondition *condition) {
    return reinterpret_cast<CONDITION_VARIABLE *>(condition->storage);
}

void PlatformStaticLockAcquire(PlatformStaticLock *lock) {
    AcquireSRWLockExclusive(SrwLock(lock));
}

void PlatformStaticLockRelease(PlatformStaticLock *lock) {
    ReleaseSRWLockExclusive(SrwLock(lock));
}

int PlatformConditionWait(PlatformCondition *condition, PlatformStaticLock *lock, uint32_t timeoutMs) {
    DWORD limit = timeoutMs == PLATFORM_WAIT_FOREVER ? INFINITE : (DWORD)timeoutMs;
    if (SleepConditionVariableSRW(Condition(condition), SrwLock(lock), limit, 0)) return 0;
    return GetLastError() == ERROR_TIMEOUT ? 1 : 0;
}

void PlatformConditionWakeAll(PlatformCondition *condition) {
    WakeAllConditionVariable(Condition(condition));
}

int PlatformEventCreate(PlatformEvent *event) {
    HANDLE handle = CreateEventA(nullptr, FALSE, FALSE, nullptr);  // auto-reset, not signalled, unnamed
    event->handle = (uintptr_t)handle;
    return handle != nullptr ? 0 : -1;
}

void PlatformEventSet(PlatformEvent *event) {
    if (event->handle == 0) return;
    SetEvent((HANDLE)event->handle);
}

void PlatformEventClose(PlatformEvent *event) {
    if (event->handle == 0) return;
    CloseHandle((HANDLE)event->handle);
    event->handle = 0;
}

int PlatformWaitEvents(PlatformEvent *const *events, int count) {
    return PlatformWaitEventsTimeout(events, count, PLATFORM_WAIT_FOREVER);
}

int PlatformWaitEventsTimeout(PlatformEvent *const *events, int count, uint32_t timeoutMs) {
    if (count < 1 || count > 4) return -1;
    HANDLE handles[4];
    for (int i = 0; i < count; i++) handles[i] = (HANDLE)events[i]->handle;
    // With several signalled, the lowest index is reported and only that event resets.
    DWORD result = WaitForMultipleObjects((DWORD)count, handles, FALSE,
                                          timeoutMs == PLATFORM_WAIT_FOREVER ? INFINITE : (DWORD)timeoutMs);
    if (result < WAIT_OBJECT_0 + (DWORD)count) return (int)(result - WAIT_OBJECT_0);
    if (result == WAIT_TIMEOUT) return PLATFORM_WAIT_TIMEOUT;
    return -1;
}

namespace {

struct ThreadStart {
    PlatformThreadRoutine routine;
    void *argument;
};

// The seam's routine type is not a Windows thread routine; this adapts the two.
DWORD WINAPI ThreadTrampoline(LPVOID raw) {
    ThreadStart start = *static_cast<ThreadStart *>(raw);
    delete static_cast<ThreadStart *>(raw);
    return start.routine(start.argument);
}

}  // namespace

int PlatformThreadStart(PlatformThread *thread, PlatformThreadRoutine routine, void *argument) {
    ThreadStart *start = new (std::nothrow) ThreadStart{routine, argument};
    if (start == nullptr) return -1;
    HANDLE handle = CreateThread(nullptr, 0, ThreadTrampoline, start, 0, nullptr);
    if (handle == nullptr) {
        delete start;
        return -1;
    }
    SetThreadPriority(handle, THREAD_PRIORITY_TIME_CRITICAL);
    thread->handle = (uintptr_t)handle;
    return 0;
}

void PlatformThreadJoin(PlatformThread *thread) {
    WaitForSingleObject((HANDLE)thread->handle, INFINITE);
}

void PlatformThreadClose(PlatformThread *thread) {
    if (thread->handle == 0) return;
    CloseHandle((HANDLE)thread->handle);
    thread->handle = 0;
}

int64_t PlatformCounter(void) {
    LARGE_INTEGER value;
    QueryPerformanceCounter(&value);
    return value.QuadPart;
}

int64_t PlatformCounterFrequency(void) {
    LARGE_INTEGER value;
    QueryPerformanceFrequency(&value);
    return value.QuadPart;
}

uint32_t PlatformTickMs(void) {
    return GetTickCount();
}

void PlatformSleep(uint32_t milliseconds) {
    Sleep(milliseconds);
}

namespace {

// The system's relative sleep in 100 ns units, which Sleep itself calls with whole
// milliseconds. Windows ends it on a tick of the timer resolution (1 ms once raised),
// like Sleep; Wine ends it when due, about a tenth of a millisecond before a Sleep(1).
typedef LONG(NTAPI *DelayExecutionRoutine)(BOOLEAN alertable, PLARGE_INTEGER interval);
const DelayExecutionRoutine delayExecution = reinterpret_cast<DelayExecutionRoutine>(
    reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtDelayExecution")));

void DelayFor(LARGE_INTEGER *relative) {
    if (delayExecution == nullptr || delayExecution(FALSE, relative) < 0) Sleep(1);
}

// Which way of sleeping to a deadline the process uses, decided by the first timer made.
enum SleepWay { SLEEP_UNDECIDED, SLEEP_TIMER, SLEEP_STEPS };
std::atomic<int> sleepWay{SLEEP_UNDECIDED};
SRWLOCK sleepWayGuard = SRWLOCK_INIT;

// How late a few sleeps to a deadline 0.9 ms ahead (about what the writer sleeps after a
// write) end, summed; the timer resolution is raised while it runs.
int64_t Lateness(PlatformTimer *timer) {
    int64_t late = 0, ahead = PlatformCounterFrequency() * 9 / 10000;
    for (int i = 0; i < 4; i++) {
        int64_t deadline = PlatformCounter() + ahead;
        PlatformSleepUntil(timer, deadline);
        late += PlatformCounter() - deadline;
    }
    return late;
}

// Measured, not assumed: on Windows a high-resolution timer wakes within tens of
// microseconds, while under Wine it ends on the next tick of its server, later than a
// plain sleep does.
int DecideSleepWay(HANDLE highResolution) {
    AcquireSRWLockExclusive(&sleepWayGuard);
    int way = sleepWay.load(std::memory_order_acquire);
    if (way == SLEEP_UNDECIDED) {
        timeBeginPeriod(1);
        PlatformTimer withTimer = {(uintptr_t)highResolution, 0}, steps = {0, 0};
        way = Lateness(&withTimer) <= Lateness(&steps) ? SLEEP_TIMER : SLEEP_STEPS;
        timeEndPeriod(1);
        sleepWay.store(way, std::memory_order_release);
    }
    ReleaseSRWLockExclusive(&sleepWayGuard);
    return way;
}

}  // namespace

int PlatformTimerCreate(PlatformTimer *timer) {
    HANDLE handle = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    if (handle != nullptr && DecideSleepWay(handle) == SLEEP_STEPS) {
        CloseHandle(handle);
        handle = nullptr;
    }
    timer->handle = (uintptr_t)handle;
    timer->raisedResolution = 0;
    if (handle != nullptr) return 0;
    // Plain sleeps: without this each ends on a whole timer tick (15.6 ms by default).
    // Windows counts the raises; the last lower restores the resolution.
    timer->raisedResolution = timeBeginPeriod(1) == TIMERR_NOERROR ? 1 : 0;
    return -1;
}

void PlatformTimerClose(PlatformTimer *timer) {
    if (timer->raisedResolution != 0) timeEndPeriod(1);
    timer->raisedResolution = 0;
    if (timer->handle == 0) return;
    CloseHandle((HANDLE)timer->handle);
    timer->handle = 0;
}

void PlatformSleepUntil(PlatformTimer *timer, int64_t deadline) {
    int64_t frequency = PlatformCounterFrequency();
    for (int64_t left = deadline - PlatformCounter(); left > 0; left = deadline - PlatformCounter()) {
        // Relative due time in 100 ns units, rounded up; the loop covers a sleep that
        // ends a hair early against the counter.
        LARGE_INTEGER due;
        due.QuadPart = -(LONGLONG)((left * 10000000 + frequency - 1) / frequency);
        if (timer->handle == 0) {
            DelayFor(&due);
            continue;
        }
        if (!SetWaitableTimer((HANDLE)timer->handle, &due, 0, nullptr, nullptr, FALSE) ||
            WaitForSingleObject((HANDLE)timer->handle, INFINITE) != WAIT_OBJECT_0) {
            Sleep(1);  // a timer that fails is not turned into a spin
        }
    }
}

// Thread attach and detach need nothing; loading never fails.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) LibraryLoadHook();
    if (reason == DLL_PROCESS_DETACH) LibraryUnloadHook();
    return TRUE;
}

// The library's own test programs link its objects straight into the .exe, which gets
// no DllMain call; there the hooks run at static construction and destruction, as on
// POSIX. In the DLL this object does nothing.
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace {

struct ProgramImageHooks {
    bool inProgram = reinterpret_cast<HMODULE>(&__ImageBase) == GetModuleHandleA(nullptr);
    ProgramImageHooks() {
        if (inProgram) LibraryLoadHook();
    }
    ~ProgramImageHooks() {
        if (inProgram) LibraryUnloadHook();
    }
} programImageHooks;

}  // namespace
