// os_posix.cpp - OS services of the platform seam on Linux: pthread mutexes, eventfd
// events (so that a HID backend can poll them together with a device), threads,
// monotonic clocks and absolute-deadline sleeps on them; and the library's load and
// unload hooks as a constructor and destructor pair.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <new>

#include "link/hid_platform.h"
#include "link/os/posix_event.h"

static_assert(sizeof(pthread_mutex_t) <= sizeof(PlatformLock::storage), "lock storage too small");

// The priority of the library's threads is raised only within the normal scheduling
// class: they can never starve the rest of the machine.
static const int RAISED_NICE = -5;

static pthread_mutex_t *Mutex(PlatformLock *lock) {
    return reinterpret_cast<pthread_mutex_t *>(lock->storage);
}

int PlatformLockCreate(PlatformLock *lock) {
    return pthread_mutex_init(new (lock->storage) pthread_mutex_t, nullptr) == 0 ? 0 : -1;
}

void PlatformLockDestroy(PlatformLock *lock) {
    pthread_mutex_destroy(Mutex(lock));
}

void PlatformLockAcquire(PlatformLock *lock) {
    pthread_mutex_lock(Mutex(lock));
}

void PlatformLockRelease(PlatformLock *lock) {
    pthread_mutex_unlock(Mutex(lock));
}

// glibc's static initialisers are all zero bytes (checked by a unit test), so the
// zero-filled storage is a ready mutex and condition variable. The condition uses the
// default clock attribute; timed waits name the monotonic clock themselves.
static_assert(sizeof(pthread_mutex_t) <= sizeof(PlatformStaticLock::storage), "lock storage too small");
static_assert(sizeof(pthread_cond_t) <= sizeof(PlatformCondition::storage), "condition storage too small");

static pthread_mutex_t *StaticMutex(PlatformStaticLock *lock) {
    return reinterpret_cast<pthread_mutex_t *>(lock->storage);
}

static pthread_cond_t *Condition(PlatformCondition *condition) {
    return reinterpret_cast<pthread_cond_t *>(condition->storage);
}

void PlatformStaticLockAcquire(PlatformStaticLock *lock) {
    pthread_mutex_lock(StaticMutex(lock));
}

void PlatformStaticLockRelease(PlatformStaticLock *lock) {
    pthread_mutex_unlock(StaticMutex(lock));
}

int PlatformConditionWait(PlatformCondition *condition, PlatformStaticLock *lock, uint32_t timeoutMs) {
    if (timeoutMs == PLATFORM_WAIT_FOREVER) {
        pthread_cond_wait(Condition(condition), StaticMutex(lock));
        return 0;
    }
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += (time_t)(timeoutMs / 1000);
    deadline.tv_nsec += (long)(timeoutMs % 1000) * 1000000;
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000;
    }
    return pthread_cond_clockwait(Condition(condition), StaticMutex(lock), CLOCK_MONOTONIC, &deadline) == ETIMEDOUT ? 1
                                                                                                                    : 0;
}

void PlatformConditionWakeAll(PlatformCondition *condition) {
    pthread_cond_broadcast(Condition(condition));
}

// An event is an eventfd (posix_event.h tells how its handle names it).
int PlatformEventCreate(PlatformEvent *event) {
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        event->handle = 0;
        return -1;
    }
    event->handle = PosixEventHandle(fd);
    return 0;
}

void PlatformEventSet(PlatformEvent *event) {
    if (event->handle == 0) return;
    PosixEventSignal(event);
}

void PlatformEventClose(PlatformEvent *event) {
    if (event->handle == 0) return;
    close(PosixEventFd(event));
    event->handle = 0;
}

static int64_t MonotonicNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

int PlatformWaitEvents(PlatformEvent *const *events, int count) {
    return PlatformWaitEventsTimeout(events, count, PLATFORM_WAIT_FOREVER);
}

int PlatformWaitEventsTimeout(PlatformEvent *const *events, int count, uint32_t timeoutMs) {
    if (count < 1 || count > 4) return -1;
    struct pollfd fds[4];
    for (int i = 0; i < count; i++) fds[i] = {PosixEventFd(events[i]), POLLIN, 0};
    int64_t end = MonotonicNs() + (int64_t)timeoutMs * 1000000;
    for (;;) {
        int waitMs = -1;
        if (timeoutMs != PLATFORM_WAIT_FOREVER) {
            // Rounded up, so that the wait never ends before its time.
            int64_t left = end - MonotonicNs();
            waitMs = left <= 0 ? 0 : (int)((left + 999999) / 1000000);
        }
        int ready = poll(fds, (nfds_t)count, waitMs);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (ready == 0) {
            if (waitMs == 0) return PLATFORM_WAIT_TIMEOUT;
            continue;  // poll's own clock may end a hair early; look once more at 0
        }
        for (int i = 0; i < count; i++) {
            if (fds[i].revents & (POLLERR | POLLNVAL)) return -1;
            if (!(fds[i].revents & POLLIN)) continue;
            // Reading the counter resets the event; signals that came together count once.
            if (PosixEventConsume(events[i])) return i;
        }
    }
}

namespace {

struct ThreadStart {
    PlatformThreadRoutine routine;
    void *argument;
};

void *ThreadTrampoline(void *raw) {
    ThreadStart start = *static_cast<ThreadStart *>(raw);
    delete static_cast<ThreadStart *>(raw);
    // Best effort: without the right to raise it, the thread runs at normal priority.
    setpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid), RAISED_NICE);
    // Timed sleeps end when they are due, not up to the default 50 us later.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    start.routine(start.argument);
    return nullptr;
}

}  // namespace

int PlatformThreadStart(PlatformThread *thread, PlatformThreadRoutine routine, void *argument) {
    ThreadStart *start = new (std::nothrow) ThreadStart{routine, argument};
    if (start == nullptr) return -1;
    // The library's threads take no signals: the application's handlers run on its own.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    pthread_t id;
    int created = pthread_create(&id, nullptr, ThreadTrampoline, start);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (created != 0) {
        delete start;
        return -1;
    }
    thread->handle = (uintptr_t)id;
    return 0;
}

void PlatformThreadJoin(PlatformThread *thread) {
    pthread_join((pthread_t)thread->handle, nullptr);
}

void PlatformThreadClose(PlatformThread *thread) {
    thread->handle = 0;  // joining already released the thread
}

int64_t PlatformCounter(void) {
    return MonotonicNs();
}

int64_t PlatformCounterFrequency(void) {
    return 1000000000;
}

uint32_t PlatformTickMs(void) {
    return (uint32_t)(MonotonicNs() / 1000000);
}

void PlatformSleep(uint32_t milliseconds) {
    struct timespec ts = {(time_t)(milliseconds / 1000), (long)(milliseconds % 1000) * 1000000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// The counter is the monotonic clock itself, so a deadline is a clock_nanosleep time.
int PlatformTimerCreate(PlatformTimer *timer) {
    timer->handle = 0;
    return 0;
}

void PlatformTimerClose(PlatformTimer *timer) {
    timer->handle = 0;
}

void PlatformSleepUntil(PlatformTimer *, int64_t deadline) {
    struct timespec ts = {(time_t)(deadline / 1000000000), (long)(deadline % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

__attribute__((constructor)) static void OnLibraryLoad() {
    LibraryLoadHook();
}

__attribute__((destructor)) static void OnLibraryUnload() {
    LibraryUnloadHook();
}
