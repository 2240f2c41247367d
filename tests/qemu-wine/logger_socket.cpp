// logger_socket.cpp - lets Windows programs under Wine drive the virtual loggers: it
// listens on two TCP ports of the loopback interface, PORT for uhid loggers and
// PORT+1 for USB gadget loggers, and gives every connection a device program of its
// own (kelpo_uhid_logger or kelpo_gadget_logger), passing each line from the
// connection to the program and its answer line back. The program and with it every
// logger it made end when the connection closes. Wine's programs can open sockets,
// but cannot read the output of a Linux program they start.
//   kelpo_logger_socket PORT    returns once both listen; serves in the background
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/qemu/line_process.h"

namespace {

bool WriteAll(int fd, const std::string &text) {
    for (size_t sent = 0; sent < text.size();) {
        ssize_t n = write(fd, text.data() + sent, text.size() - sent);
        if (n <= 0) return false;
        sent += (size_t)n;
    }
    return true;
}

void Serve(int connection, const std::string &program) {
    LineProcess devices(program);
    support::LineBuffer pending;
    char chunk[65536];
    for (;;) {
        ssize_t got = read(connection, chunk, sizeof chunk);
        if (got <= 0) break;
        pending.Append(chunk, (size_t)got);
        for (std::string line; pending.Take(&line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!WriteAll(connection, devices.Ask(line) + "\n")) return;
        }
    }
}

// A listening socket on the loopback port, or -1.
int Listen(uint16_t port) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener < 0 || bind(listener, (sockaddr *)&address, sizeof address) != 0 || listen(listener, 8) != 0) {
        perror("kelpo_logger_socket");
        if (listener >= 0) close(listener);
        return -1;
    }
    return listener;
}

// Accepts connections forever, each served by a process of its own.
[[noreturn]] void AcceptAll(int listener, const std::string &program) {
    for (;;) {
        int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            perror("kelpo_logger_socket: accept");
            _exit(1);
        }
        if (fork() == 0) {
            close(listener);
            signal(SIGCHLD, SIG_DFL);  // the device program is waited for
            Serve(connection, program);
            close(connection);
            _exit(0);
        }
        close(connection);
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: kelpo_logger_socket PORT\n");
        return 2;
    }
    uint16_t port = (uint16_t)atoi(argv[1]);
    int uhid = Listen(port), gadget = Listen((uint16_t)(port + 1));
    if (uhid < 0 || gadget < 0) return 1;
    signal(SIGCHLD, SIG_IGN);  // connection handlers are never waited for
    signal(SIGPIPE, SIG_IGN);
    const std::string folder = ProgramFolder() + "/../qemu/";
    if (fork() != 0) return 0;  // the caller goes on once both ports listen
    if (fork() == 0) {
        close(uhid);
        AcceptAll(gadget, folder + "kelpo_gadget_logger");
    }
    close(gadget);
    AcceptAll(uhid, folder + "kelpo_uhid_logger");
}
