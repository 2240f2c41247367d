// tool_platform.cpp - Linux and Windows versions of the tool's platform services
// (library loading, program directory, terminal test, Ctrl-C).
#include "tool_platform.h"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <thread>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <climits>
#endif

#ifndef KELPO_REAL_LIB_FILE
#ifdef _WIN32
#define KELPO_REAL_LIB_FILE "QUORIX_KELPO.dll"
#else
#define KELPO_REAL_LIB_FILE "libQUORIX_KELPO.so.1"  // the SONAME
#endif
#endif
#ifndef KELPO_SIM_LIB_FILE
#ifdef _WIN32
#define KELPO_SIM_LIB_FILE "QUORIX_KELPO_sim.dll"
#else
#define KELPO_SIM_LIB_FILE "libQUORIX_KELPO_sim.so.1"
#endif
#endif

namespace kelpo {

namespace {
std::atomic<int> caughtSignal{0};
std::atomic<int> interruptFd{-1};
void (*interruptHook)() = nullptr;
std::atomic<void (*)()> interruptWake{nullptr};
std::mutex pauseMutex;
std::condition_variable pauseWake;

// Runs on the thread that learnt of the first Ctrl-C.
void OnInterrupt(int signalNumber) {
    {
        std::lock_guard<std::mutex> lock(pauseMutex);
        caughtSignal.store(signalNumber);
    }
    pauseWake.notify_all();
#ifndef _WIN32
    const uint64_t one = 1;
    if (interruptFd.load() >= 0 && write(interruptFd.load(), &one, sizeof one) < 0) std::perror("kelpo");
#endif
    if (interruptHook != nullptr) interruptHook();
    if (void (*wake)() = interruptWake.load()) wake();
}
}  // namespace

const char *RealLibraryFileName() { return KELPO_REAL_LIB_FILE; }

std::tm LocalTime(std::time_t moment) {
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &moment);
#else
    localtime_r(&moment, &local);
#endif
    return local;
}
const char *SimLibraryFileName() { return KELPO_SIM_LIB_FILE; }

#ifdef _WIN32

void *LoadSharedLibrary(const std::string &path, std::string &error) {
    HMODULE module = LoadLibraryA(path.c_str());
    if (module == nullptr) {
        error = "LoadLibrary failed with error " + std::to_string(GetLastError());
    }
    return reinterpret_cast<void *>(module);
}

void *FindSymbol(void *library, const char *name) {
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name));
}

std::string ProgramDirectory() {
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return std::string();
    std::string full(path, length);
    size_t cut = full.find_last_of("\\/");
    return cut == std::string::npos ? std::string() : full.substr(0, cut);
}

std::string JoinPath(const std::string &directory, const std::string &name) {
    return directory.empty() ? name : directory + "\\" + name;
}

bool StandardErrorIsTerminal() { return _isatty(_fileno(stderr)) != 0; }
std::string UnopenableLoggerNodes() { return std::string(); }
bool StandardOutputIsTerminal() { return _isatty(_fileno(stdout)) != 0; }

namespace {
// Windows calls console control handlers on a thread of their own.
BOOL WINAPI OnConsoleControl(DWORD type) {
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
    if (Interrupted()) return FALSE;  // the second one: the default handler ends the program
    OnInterrupt(SIGINT);
    return TRUE;
}
}  // namespace

void CatchInterrupt(void (*hook)()) {
    interruptHook = hook;
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

#else

void *LoadSharedLibrary(const std::string &path, std::string &error) {
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *reason = dlerror();
        error = reason != nullptr ? reason : "dlopen failed";
    }
    return handle;
}

void *FindSymbol(void *library, const char *name) { return dlsym(library, name); }

std::string ProgramDirectory() {
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return std::string();
    std::string full(path, static_cast<size_t>(length));
    size_t cut = full.find_last_of('/');
    return cut == std::string::npos ? std::string() : full.substr(0, cut);
}

std::string JoinPath(const std::string &directory, const std::string &name) {
    return directory.empty() ? name : directory + "/" + name;
}

bool StandardErrorIsTerminal() { return isatty(fileno(stderr)) != 0; }
bool StandardOutputIsTerminal() { return isatty(fileno(stdout)) != 0; }

std::string UnopenableLoggerNodes() {
    const char *rootVariable = std::getenv("KELPO_SYSROOT");
    const std::string root = rootVariable != nullptr ? rootVariable : "";
    std::string found;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(root + "/sys/class/hidraw", error)) {
        const std::string name = entry.path().filename().string();
        std::ifstream uevent(entry.path() / "device" / "uevent");
        std::string line;
        bool logger = false;
        while (std::getline(uevent, line)) {
            // HID_ID=BUS:VENDOR:PRODUCT, each in hexadecimal
            unsigned bus = 0, vendor = 0, product = 0;
            if (std::sscanf(line.c_str(), "HID_ID=%x:%x:%x", &bus, &vendor, &product) == 3) logger = vendor == 0x6E3D;
        }
        if (!logger) continue;
        const std::string node = root + "/dev/" + name;
        int fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            close(fd);
            continue;
        }
        found += (found.empty() ? "" : ", ") + node + " (" + std::strerror(errno) + ")";
    }
    return found;
}

// The signals stay blocked in every thread; one thread takes them with sigwait, so that
// the hook may do what a signal handler may not (lock, call the library).
void CatchInterrupt(void (*hook)()) {
    interruptHook = hook;
    // A shell starts background jobs with these ignored, and sigwait never sees an
    // ignored signal; the program reacts to them wherever it runs, as it always has.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    interruptFd.store(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    std::thread([set] {
        int signalNumber = 0;
        sigwait(&set, &signalNumber);
        OnInterrupt(signalNumber);
        // A second one ends the program the usual way.
        sigwait(&set, &signalNumber);
        std::signal(signalNumber, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, signalNumber);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        pthread_kill(pthread_self(), signalNumber);
    }).detach();
}

#endif

bool Interrupted() { return caughtSignal.load() != 0; }

int InterruptSignal() { return caughtSignal.load(); }

int InterruptFd() { return interruptFd.load(); }

void SetInterruptWake(void (*wake)()) { interruptWake.store(wake); }

void ForgetInterrupt() { caughtSignal.store(0); }

bool PauseUnlessInterrupted(std::chrono::steady_clock::duration pause) {
    std::unique_lock<std::mutex> lock(pauseMutex);
    return !pauseWake.wait_for(lock, pause, [] { return caughtSignal.load() != 0; });
}

}  // namespace kelpo
