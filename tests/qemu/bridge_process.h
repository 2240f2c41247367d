// bridge_process.h - what the guest's bridge tests and benchmark share: vcan
// interfaces made for a test, raw CAN sockets, and child programs (kelpo bridge,
// candump, cansend) whose output is read as it comes.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

// vcan interfaces that live as long as the object.
class Interfaces {
public:
    Interfaces() = default;
    ~Interfaces() {
        for (const std::string &name : names_) Run("ip link delete dev " + name);
    }
    Interfaces(const Interfaces &) = delete;
    Interfaces &operator=(const Interfaces &) = delete;

    // canFd: the interface carries CAN FD frames too (its MTU is CANFD_MTU).
    bool Make(const std::string &name, bool up = true, bool canFd = false) {
        Run("ip link delete dev " + name + " 2>/dev/null");
        if (Run("ip link add dev " + name + " type vcan") != 0) return false;
        names_.push_back(name);
        if (canFd && Run("ip link set " + name + " mtu 72") != 0) return false;
        return !up || Run("ip link set up " + name) == 0;
    }

private:
    static int Run(const std::string &command) { return std::system(command.c_str()); }
    std::vector<std::string> names_;
};

// A raw CAN socket bound to one interface.
class CanSocket {
public:
    explicit CanSocket(const std::string &interface) {
        fd_ = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
        if (fd_ < 0) throw std::runtime_error("CAN socket: " + std::string(strerror(errno)));
        int buffer = 1 << 23;  // a burst of thousands of frames, read after it
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
        int on = 1;  // for SendFd; classic frames read as before
        setsockopt(fd_, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, sizeof on);
        sockaddr_can address{};
        address.can_family = AF_CAN;
        address.can_ifindex = (int)if_nametoindex(interface.c_str());
        if (bind(fd_, (sockaddr *)&address, sizeof address) != 0) {
            close(fd_);
            throw std::runtime_error("binding to " + interface + ": " + strerror(errno));
        }
    }
    ~CanSocket() { close(fd_); }
    CanSocket(const CanSocket &) = delete;
    CanSocket &operator=(const CanSocket &) = delete;

    int Fd() const { return fd_; }
    bool Send(const can_frame &frame) { return write(fd_, &frame, sizeof frame) == (ssize_t)sizeof frame; }
    // A CAN FD frame, on an interface made for them.
    bool SendFd(const canfd_frame &frame) { return write(fd_, &frame, sizeof frame) == (ssize_t)sizeof frame; }
    // The next frame within timeoutMs, or false.
    bool Receive(can_frame &frame, int timeoutMs) {
        pollfd wait = {fd_, POLLIN, 0};
        if (poll(&wait, 1, timeoutMs) <= 0) return false;
        return read(fd_, &frame, sizeof frame) == (ssize_t)sizeof frame;
    }

private:
    int fd_ = -1;
};

// A child program with its standard output and error read into buffers. With
// columns set, its standard error is a pseudo-terminal of that many columns.
class Child {
public:
    explicit Child(const std::vector<std::string> &argv, unsigned short columns = 0) {
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        if (columns != 0) {
            err[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (err[0] < 0 || grantpt(err[0]) != 0 || unlockpt(err[0]) != 0) throw std::runtime_error("pty");
            err[1] = open(ptsname(err[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
            winsize size{24, columns, 0, 0};
            if (err[1] < 0 || ioctl(err[1], TIOCSWINSZ, &size) != 0) throw std::runtime_error("pty size");
        } else if (pipe2(err, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<char *> args;
        for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
        args.push_back(nullptr);
        int failed = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(err[1]);
        fds_[0] = out[0];
        fds_[1] = err[0];
        if (failed) {
            pid_ = -1;
            throw std::runtime_error("cannot start " + argv[0]);
        }
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : fds_)
            if (fd >= 0) close(fd);
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t Pid() const { return pid_; }
    void Signal(int number) { kill(pid_, number); }
    const std::string &Out() const { return text_[0]; }
    const std::string &Err() const { return text_[1]; }

    // Reads until the stream (0 out, 1 err) holds text past from, or timeoutMs pass.
    bool AwaitText(int stream, const std::string &text, int timeoutMs, size_t from = 0) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (text_[stream].find(text, from) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !ReadSome((int)left.count())) return false;
        }
        return true;
    }

    // Waits for the program to end: its exit status, 128 + signal, or -1 after timeoutMs.
    int Wait(int timeoutMs) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (fds_[0] >= 0 || fds_[1] >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return -1;
            ReadSome((int)left.count());
        }
        int status = 0;
        if (waitpid(pid_, &status, 0) != pid_) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    // False when nothing came within timeoutMs or both streams have ended.
    bool ReadSome(int timeoutMs) {
        pollfd waits[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
        if (fds_[0] < 0 && fds_[1] < 0) return false;
        if (poll(waits, 2, timeoutMs) <= 0) return false;
        for (int i = 0; i < 2; ++i) {
            if (!waits[i].revents) continue;
            char chunk[65536];
            ssize_t got = read(fds_[i], chunk, sizeof chunk);
            if (got > 0) {
                text_[i].append(chunk, (size_t)got);
            } else {
                close(fds_[i]);
                fds_[i] = -1;
            }
        }
        return true;
    }

    pid_t pid_ = -1;
    int fds_[2] = {-1, -1};
    std::string text_[2];
};

// CPU time in nanoseconds that each thread of the process has used so far, by
// thread id, with the thread's name.
inline std::map<std::string, std::pair<std::string, uint64_t>> ThreadCpuNs(pid_t pid) {
    std::map<std::string, std::pair<std::string, uint64_t>> threads;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d) return threads;
    while (dirent *entry = readdir(d)) {
        if (entry->d_name[0] == '.') continue;
        std::string task = dir + "/" + entry->d_name;
        unsigned long long ns = 0;
        char name[64] = "";
        if (FILE *file = fopen((task + "/schedstat").c_str(), "r")) {
            if (fscanf(file, "%llu", &ns) != 1) ns = 0;
            fclose(file);
        }
        if (FILE *file = fopen((task + "/comm").c_str(), "r")) {
            if (!fgets(name, sizeof name, file)) name[0] = 0;
            fclose(file);
        }
        name[strcspn(name, "\n")] = 0;
        threads[entry->d_name] = {name, ns};
    }
    closedir(d);
    return threads;
}
