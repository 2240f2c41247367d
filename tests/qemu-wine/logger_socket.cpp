// logger_socket.cpp - lets Windows programs under Wine drive the virtual uhid loggers:
// it listens on a TCP port of the loopback interface and gives every connection a
// device program of its own (kelpo_uhid_logger, beside this program), passing each
// line from the connection to the program and its answer line back. The program and
// with it every logger it made end when the connection closes. Wine's programs can
// open sockets, but cannot read the output of a Linux program they start.
//   kelpo_logger_socket PORT    returns once it listens; serves in the background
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

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: kelpo_logger_socket PORT\n");
        return 2;
    }
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)atoi(argv[1]));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener < 0 || bind(listener, (sockaddr *)&address, sizeof address) != 0 || listen(listener, 8) != 0) {
        perror("kelpo_logger_socket");
        return 1;
    }
    signal(SIGCHLD, SIG_IGN);  // connection handlers are never waited for
    signal(SIGPIPE, SIG_IGN);
    std::string program = ProgramFolder() + "/../qemu/kelpo_uhid_logger";
    if (fork() != 0) return 0;  // the caller goes on once the port listens
    for (;;) {
        int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            perror("kelpo_logger_socket: accept");
            return 1;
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
