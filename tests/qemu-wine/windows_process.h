// windows_process.h - helpers of the Windows HID tests for other Windows programs:
// one spoken to a line at a time through pipes, and one run to its end with its
// output collected.
#pragma once

// winsock2.h must come before windows.h (the suite's device client speaks over sockets).
#include <winsock2.h>

#include <windows.h>

#include <stdexcept>
#include <string>

#include "tests/support/line_buffer.h"

// The folder of the running test program, where the DLL, kelpo.exe and the probe are.
inline std::string ProgramFolder() {
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string text(path, length);
    return text.substr(0, text.find_last_of("\\/"));
}

// Starts commandLine with its standard input (when input is given) and output (always,
// standard error too) on pipes of this process. Returns the process handle.
inline HANDLE StartProcess(const std::string &commandLine, HANDLE *input, HANDLE *output) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE childIn = nullptr, childOut = nullptr;
    if (!CreatePipe(output, &childOut, &inherit, 1 << 20)) throw std::runtime_error("CreatePipe");
    SetHandleInformation(*output, HANDLE_FLAG_INHERIT, 0);
    if (input != nullptr) {
        if (!CreatePipe(&childIn, input, &inherit, 1 << 20)) throw std::runtime_error("CreatePipe");
        SetHandleInformation(*input, HANDLE_FLAG_INHERIT, 0);
    }
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childIn != nullptr ? childIn : GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = childOut;
    startup.hStdError = childOut;
    PROCESS_INFORMATION process = {};
    std::string line = commandLine;
    BOOL started = CreateProcessA(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
    CloseHandle(childOut);
    if (childIn != nullptr) CloseHandle(childIn);
    if (!started) throw std::runtime_error("cannot start " + commandLine);
    CloseHandle(process.hThread);
    return process.hProcess;
}

// A Windows helper program answering one line per line it is sent.
class WindowsLineProcess {
public:
    explicit WindowsLineProcess(const std::string &commandLine) {
        process_ = StartProcess(commandLine, &input_, &output_);
    }
    ~WindowsLineProcess() {
        CloseHandle(input_);  // the helper ends when its input does
        WaitForSingleObject(process_, 30000);
        CloseHandle(process_);
        CloseHandle(output_);
    }
    WindowsLineProcess(const WindowsLineProcess &) = delete;
    WindowsLineProcess &operator=(const WindowsLineProcess &) = delete;

    std::string Ask(const std::string &line) {
        std::string text = line + "\n";
        DWORD written = 0;
        if (!WriteFile(input_, text.data(), (DWORD)text.size(), &written, nullptr) || written != text.size())
            return "error helper gone";
        for (std::string answer;;) {
            if (lines_.Take(&answer)) {
                if (!answer.empty() && answer.back() == '\r') answer.pop_back();
                return answer;
            }
            char chunk[4096];
            DWORD got = 0;
            if (!ReadFile(output_, chunk, sizeof chunk, &got, nullptr) || got == 0) return "error helper gone";
            lines_.Append(chunk, got);
        }
    }

private:
    HANDLE process_ = nullptr, input_ = nullptr, output_ = nullptr;
    support::LineBuffer lines_;
};

struct ProgramRun {
    DWORD exitCode;
    std::string output;  // standard output and error together, without carriage returns
};

// Waits (at most timeoutMs) for a program started with StartProcess to end, ending it
// when it does not, and returns its exit code and output.
inline ProgramRun FinishProgram(HANDLE process, HANDLE output, DWORD timeoutMs) {
    ProgramRun run = {STILL_ACTIVE, ""};
    if (WaitForSingleObject(process, timeoutMs) != WAIT_OBJECT_0) TerminateProcess(process, 1);
    GetExitCodeProcess(process, &run.exitCode);
    CloseHandle(process);
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(output, chunk, sizeof chunk, &got, nullptr) && got > 0)
        for (DWORD i = 0; i < got; ++i)
            if (chunk[i] != '\r') run.output += chunk[i];
    CloseHandle(output);
    return run;
}

// Runs commandLine to its end (at most 60 s).
inline ProgramRun RunProgram(const std::string &commandLine) {
    HANDLE output = nullptr;
    HANDLE process = StartProcess(commandLine, nullptr, &output);
    return FinishProgram(process, output, 60000);
}
