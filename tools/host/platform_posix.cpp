// platform_posix.cpp - the tool's platform services on Linux: library loading, the
// program's directory, terminals, the logger nodes this user cannot open, Ctrl-C taken
// by a thread of its own with sigwait, and standard input waited for beside Ctrl-C.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "host/interrupt_state.h"
#include "host/tool_platform.h"

#ifndef KELPO_REAL_LIB_FILE
#define KELPO_REAL_LIB_FILE "libQUORIX_KELPO.so.1"  // the SONAME
#endif
#ifndef KELPO_SIM_LIB_FILE
#define KELPO_SIM_LIB_FILE "libQUORIX_KELPO_sim.so.1"
#endif

namespace kelpo {

namespace {
std::atomic<int> interruptFd{-1};
}  // namespace

const char *RealLibraryFileName() {
    return KELPO_REAL_LIB_FILE;
}
const char *SimLibraryFileName() {
    return KELPO_SIM_LIB_FILE;
}

void *LoadSharedLibrary(const std::string &path, std::string &error) {
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *reason = dlerror();
        error = reason != nullptr ? reason : "dlopen failed";
    }
    return handle;
}

void *FindSymbol(void *library, const char *name) {
    return dlsym(library, name);
}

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

bool StandardErrorIsTerminal() {
    return isatty(fileno(stderr)) != 0;
}
bool StandardOutputIsTerminal() {
    return isatty(fileno(stdout)) != 0;
}
bool StandardErrorTakesEscapes() {
    return StandardErrorIsTerminal();
}
bool StandardOutputTakesEscapes() {
    return StandardOutputIsTerminal();
}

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
    SetInterruptHook(hook);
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
        RaiseInterrupt(signalNumber);
        const uint64_t wake = 1;
        if (interruptFd.load() >= 0 && write(interruptFd.load(), &wake, sizeof wake) < 0) std::perror("kelpo");
        RunInterruptHook();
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

int InterruptFd() {
    return interruptFd.load();
}

InputWait ReadStandardInput(char *buffer, size_t size, size_t &got, int &error) {
    got = 0;
    for (;;) {
        pollfd waits[2] = {{STDIN_FILENO, POLLIN, 0}, {InterruptFd(), POLLIN, 0}};
        if (poll(waits, InterruptFd() >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return InputWait::Failed;
        }
        if (waits[1].revents & POLLIN) return InputWait::Interrupted;
        const ssize_t read = ::read(STDIN_FILENO, buffer, size);
        if (read < 0) {
            if (errno == EINTR || errno == EAGAIN) return InputWait::Read;
            error = errno;
            return InputWait::Failed;
        }
        if (read == 0) return InputWait::Ended;
        got = static_cast<size_t>(read);
        return InputWait::Read;
    }
}

int OpenFileForWriting(const std::string &path, bool, int &error) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) error = errno;
    return fd;
}

int StandardOutputFd() {
    return STDOUT_FILENO;
}

bool WriteAll(int fd, const char *data, size_t size, int &error) {
    while (size > 0) {
        const ssize_t wrote = write(fd, data, size);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        data += wrote;
        size -= static_cast<size_t>(wrote);
    }
    return true;
}

long long FileOffset(int fd) {
    return static_cast<long long>(lseek(fd, 0, SEEK_CUR));
}

bool TruncateFile(int fd, long long size) {
    return ftruncate(fd, static_cast<off_t>(size)) == 0 && lseek(fd, static_cast<off_t>(size), SEEK_SET) >= 0;
}

bool CloseFile(int fd, int &error) {
    if (close(fd) == 0) return true;
    error = errno;
    return false;
}

}  // namespace kelpo
