// platform_win32.cpp - the tool's platform services on Windows: library loading, the
// program's directory, terminals, Ctrl-C through the console control handler, and
// standard input.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>

#include "host/interrupt_state.h"
#include "host/tool_platform.h"

#ifndef KELPO_REAL_LIB_FILE
#define KELPO_REAL_LIB_FILE "QUORIX_KELPO.dll"
#endif
#ifndef KELPO_SIM_LIB_FILE
#define KELPO_SIM_LIB_FILE "QUORIX_KELPO_sim.dll"
#endif

namespace kelpo {

const char *RealLibraryFileName() {
    return KELPO_REAL_LIB_FILE;
}
const char *SimLibraryFileName() {
    return KELPO_SIM_LIB_FILE;
}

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

bool StandardErrorIsTerminal() {
    return _isatty(_fileno(stderr)) != 0;
}
bool StandardOutputIsTerminal() {
    return _isatty(_fileno(stdout)) != 0;
}

namespace {
#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif
// Turns on virtual-terminal processing of the console behind the handle, if it is a
// console that has it; a console that refuses the mode (or reads it back without it)
// would print the sequences raw.
bool ConsoleTakesEscapes(DWORD which) {
    HANDLE handle = GetStdHandle(which);
    DWORD mode = 0;
    if (handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) return false;
    if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
    if (!SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) return false;
    return GetConsoleMode(handle, &mode) && (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}
}  // namespace

bool StandardErrorTakesEscapes() {
    static const bool takes = StandardErrorIsTerminal() && ConsoleTakesEscapes(STD_ERROR_HANDLE);
    return takes;
}
bool StandardOutputTakesEscapes() {
    static const bool takes = StandardOutputIsTerminal() && ConsoleTakesEscapes(STD_OUTPUT_HANDLE);
    return takes;
}

namespace {
// Windows calls console control handlers on a thread of their own.
BOOL WINAPI OnConsoleControl(DWORD type) {
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
    if (Interrupted()) return FALSE;  // the second one: the default handler ends the program
    RaiseInterrupt(SIGINT);
    RunInterruptHook();
    return TRUE;
}
}  // namespace

void CatchInterrupt(void (*hook)()) {
    SetInterruptHook(hook);
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

// Udev rules and hidraw nodes are Linux's; here every logger the system lists opens.
std::string UnopenableLoggerNodes() {
    return std::string();
}

int InterruptFd() {
    return -1;
}

// A console or pipe read returns what is there once there is something; Ctrl-C is
// seen once the read returns.
InputWait ReadStandardInput(char *buffer, size_t size, size_t &got, int &error) {
    got = 0;
    if (Interrupted()) return InputWait::Interrupted;
    const int read = _read(_fileno(stdin), buffer, static_cast<unsigned>(size > INT_MAX ? INT_MAX : size));
    if (read < 0) {
        error = errno;
        return InputWait::Failed;
    }
    if (read == 0) return InputWait::Ended;
    got = static_cast<size_t>(read);
    return InputWait::Read;
}

int OpenFileForWriting(const std::string &path, bool binary, int &error) {
    const int fd = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_NOINHERIT | (binary ? _O_BINARY : _O_TEXT),
                         _S_IREAD | _S_IWRITE);
    if (fd < 0) error = errno;
    return fd;
}

int StandardOutputFd() {
    return _fileno(stdout);
}

bool WriteAll(int fd, const char *data, size_t size, int &error) {
    while (size > 0) {
        const unsigned chunk = static_cast<unsigned>(size > INT_MAX ? INT_MAX : size);
        const int wrote = _write(fd, data, chunk);
        if (wrote < 0) {
            error = errno;
            return false;
        }
        data += wrote;
        size -= static_cast<size_t>(wrote);
    }
    return true;
}

long long FileOffset(int fd) {
    return _lseeki64(fd, 0, SEEK_CUR);
}

bool TruncateFile(int fd, long long size) {
    return _chsize_s(fd, size) == 0 && _lseeki64(fd, size, SEEK_SET) >= 0;
}

bool CloseFile(int fd, int &error) {
    if (_close(fd) == 0) return true;
    error = errno;
    return false;
}

}  // namespace kelpo
