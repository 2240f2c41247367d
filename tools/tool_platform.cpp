// tool_platform.cpp - Linux and Windows versions of the tool's platform services
// (library loading, program directory, terminal test, Ctrl-C).
#include "tool_platform.h"

#include <atomic>
#include <csignal>
#include <cstdio>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#include <climits>
#endif

#ifndef KELPO_REAL_LIB_FILE
#ifdef _WIN32
#define KELPO_REAL_LIB_FILE "QUORIX_KELPO.dll"
#else
#define KELPO_REAL_LIB_FILE "libQUORIX_KELPO.so"
#endif
#endif
#ifndef KELPO_SIM_LIB_FILE
#ifdef _WIN32
#define KELPO_SIM_LIB_FILE "QUORIX_KELPO_sim.dll"
#else
#define KELPO_SIM_LIB_FILE "libQUORIX_KELPO_sim.so"
#endif
#endif

namespace kelpo {

namespace {
std::atomic<int> caughtSignal{0};

void OnInterrupt(int signalNumber) {
    caughtSignal.store(signalNumber);
    // A second Ctrl-C should end a program that does not stop by itself.
    std::signal(signalNumber, SIG_DFL);
}
}  // namespace

const char *RealLibraryFileName() { return KELPO_REAL_LIB_FILE; }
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

#endif

void CatchInterrupt() {
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
}

bool Interrupted() { return caughtSignal.load() != 0; }

int InterruptSignal() { return caughtSignal.load(); }

}  // namespace kelpo
