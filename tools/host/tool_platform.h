// tool_platform.h - the few services of the kelpo tool that differ between Linux and
// Windows: loading a shared library, where the program lives, whether standard error
// is a terminal, Ctrl-C, which wakes whatever the tool waits on, and reading standard
// input beside it. platform_posix.cpp and platform_win32.cpp hold them (the build picks
// one); the bridge's SocketCAN sockets and device events have Linux-only headers here.
// Everything outside host/ is portable C++17.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace kelpo {

// File names of the two library builds on this platform.
const char *RealLibraryFileName();
const char *SimLibraryFileName();

// Loads a shared library by path (or by bare name through the loader's search path).
// Returns its handle, or null with the loader's reason in error.
void *LoadSharedLibrary(const std::string &path, std::string &error);

// Address of an exported symbol, or null.
void *FindSymbol(void *library, const char *name);

// Directory holding the running program, without a trailing separator; empty if unknown.
std::string ProgramDirectory();

// Joins a directory and a relative path with this platform's separator.
std::string JoinPath(const std::string &directory, const std::string &name);

bool StandardErrorIsTerminal();

// On Linux: the hidraw nodes of KELPO loggers (vendor 6E3D, as /sys lists them) that
// this user cannot open, each with the system's reason ("/dev/hidraw3 (Permission
// denied)"), joined by commas; empty when there are none, and on Windows. The
// environment variable KELPO_SYSROOT names a directory standing for / here.
std::string UnopenableLoggerNodes();

bool StandardOutputIsTerminal();

// Whether the terminal on standard error (or output) moves the cursor and clears lines
// for escape sequences, so that status lines of several lines can be redrawn in place.
// On Windows this turns on the console's virtual-terminal processing where the console
// has it (Windows 10 and later); consoles without it (older Windows, Wine's) get false.
bool StandardErrorTakesEscapes();
bool StandardOutputTakesEscapes();

// After this, the first Ctrl-C (or termination request) sets the flag that
// Interrupted() reports, wakes PauseUnlessInterrupted and calls the hook on a thread
// of its own; a second one ends the program the usual way. Call it before any other
// thread starts.
void CatchInterrupt(void (*hook)());
bool Interrupted();
// The signal number to report in the exit status (128 + it) after an interrupt.
int InterruptSignal();
// On Linux, a descriptor that becomes readable at the first Ctrl-C, for a command that
// waits in poll; -1 before CatchInterrupt and on Windows.
int InterruptFd();
// At the first Ctrl-C, after the hook of CatchInterrupt, also calls wake (on that
// thread): for a command that waits on something of its own. Null: none.
void SetInterruptWake(void (*wake)());
// For a command that ends cleanly on Ctrl-C: the program then exits as the command says.
void ForgetInterrupt();

// Sleeps for the duration unless Ctrl-C comes first; false when it did.
bool PauseUnlessInterrupted(std::chrono::steady_clock::duration pause);

// A wait for devices to be plugged in, for a command that waits for a logger to come
// back: on Linux the kernel's device events end it when a hidraw node is added (where
// they can be had); elsewhere only the time does. Ctrl-C and Wake end it too.
class DeviceArrivals {
public:
    DeviceArrivals();
    ~DeviceArrivals();
    DeviceArrivals(const DeviceArrivals &) = delete;
    DeviceArrivals &operator=(const DeviceArrivals &) = delete;

    // Until a device was added or the time passed (true), or until Wake or Ctrl-C
    // (false). On Windows Ctrl-C is seen when the time has passed.
    bool Wait(std::chrono::milliseconds most);
    // From any thread: the wait running now and every later one return false.
    void Wake();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Files written by descriptor, so that a capture can be cut back to its last whole
// record after a failed write. Each returns false (or -1) with the system's error
// number in error.
// Creates or empties the file; binary false writes text (Windows then ends lines
// with CR LF).
int OpenFileForWriting(const std::string &path, bool binary, int &error);
int StandardOutputFd();
// Writes all of data, across short writes and signals.
bool WriteAll(int fd, const char *data, size_t size, int &error);
// Where the next write lands, or -1 where the file has no position (pipe, terminal).
long long FileOffset(int fd);
// Cuts the file to size bytes; false where it cannot be cut.
bool TruncateFile(int fd, long long size);
bool CloseFile(int fd, int &error);

enum class InputWait { Read, Ended, Interrupted, Failed };
// Waits until standard input has something, then reads up to size bytes of it into
// buffer (got: how many; Read with got 0 when a signal cut the read short). Ended at
// its end, Failed with the system's error number in error. On Linux the wait also
// ends at the first Ctrl-C (Interrupted); on Windows Ctrl-C is seen before the read
// and once it returns.
InputWait ReadStandardInput(char *buffer, size_t size, size_t &got, int &error);

}  // namespace kelpo
