// line_process.h - a helper program of the kernel HID tests, started with pipes on its
// standard input and output and spoken to one line per request and answer.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "tests/support/line_buffer.h"

// The folder of the running test program, where its helper programs are built too.
inline std::string ProgramFolder() {
    char path[4096];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return ".";
    std::string text(path, (size_t)length);
    return text.substr(0, text.rfind('/'));
}

class LineProcess {
public:
    explicit LineProcess(const std::string &program) {
        int toChild[2], fromChild[2];
        if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
        char *argv[] = {const_cast<char *>(program.c_str()), nullptr};
        int failed = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(toChild[0]);
        close(fromChild[1]);
        input_ = toChild[1];
        output_ = fromChild[0];
        if (failed) throw std::runtime_error("cannot start " + program);
    }
    ~LineProcess() {
        close(input_);  // the helper ends when its input does
        int status;
        waitpid(pid_, &status, 0);
        close(output_);
    }
    pid_t Pid() const { return pid_; }
    LineProcess(const LineProcess &) = delete;
    LineProcess &operator=(const LineProcess &) = delete;

    // Sends one line and returns the answer line, or "error timeout" after 30 s.
    std::string Ask(const std::string &line) {
        std::string text = line + "\n";
        for (size_t sent = 0; sent < text.size();) {
            ssize_t n = write(input_, text.data() + sent, text.size() - sent);
            if (n <= 0) return "error helper gone";
            sent += (size_t)n;
        }
        for (std::string answer;;) {
            if (lines_.Take(&answer)) return answer;
            pollfd fd = {output_, POLLIN, 0};
            if (poll(&fd, 1, 30000) <= 0) return "error timeout";
            char chunk[65536];
            ssize_t n = read(output_, chunk, sizeof chunk);
            if (n <= 0) return "error helper gone";
            lines_.Append(chunk, (size_t)n);
        }
    }

private:
    pid_t pid_ = -1;
    int input_ = -1, output_ = -1;
    support::LineBuffer lines_;
};
