// bridge_linux.cpp - the bridge's main thread (Linux): it opens the logger, starts the
// port threads, and waits for signals, the kernel's device events (an unplugged
// logger) and the port threads' reports; it keeps the status lines and writes the
// summary.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/exit_status.h"
#include "base/frame_transfer.h"
#include "base/logger_return.h"
#include "bridge/bridge.h"
#include "bridge/port_bridge_linux.h"
#include "bridge/status_lines.h"
#include "formats/bridge_text.h"
#include "host/device_events_linux.h"
#include "host/tool_errors.h"
#include "host/tool_platform.h"

namespace kelpo {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRescanMs = 1000;
constexpr int kStatusMs = 1000;

std::string Errno(int error) {
    return std::strerror(error);
}

void PrintLines(const std::vector<std::string> &lines) {
    for (const std::string &line : lines) std::fprintf(stderr, "%s\n", line.c_str());
}

class BridgeRun {
public:
    BridgeRun(Session &session, PortBridge &bridge, bool quiet, bool reconnect)
        : session_(session),
          api_(session.Api()),
          bridge_(bridge),
          quiet_(quiet),
          reconnect_(reconnect),
          status_(!quiet && StandardErrorIsTerminal()) {}
    ~BridgeRun() {
        if (events_ >= 0) close(events_);
    }

    int Run(const std::string &device) {
        events_ = OpenDeviceEvents();
        slot_ = OpenLogger(device);
        bridge_.Start(slot_);
        if (!quiet_) {
            std::string line = "bridge: " + LoggerName(logger_);
            for (auto &port : bridge_.Ports()) {
                line += (port == bridge_.Ports().front() ? " port " : ", port ") + std::to_string(port->mapping.port) +
                        " <-> " + port->mapping.interface;
            }
            std::vector<std::string> lines = WrapText(line);
            const std::string ending = " (Ctrl-C ends it)";  // kept whole on the last line
            if (lines.back().size() + ending.size() <= 79) {
                lines.back() += ending;
            } else {
                lines.push_back(" " + ending);
            }
            PrintLines(lines);
        }
        for (;;) {
            if (Bridged()) break;  // a signal
            // Unplugged.
            const int64_t goneUs = HostMicroseconds();
            const uint64_t carried = Carried();
            bridge_.Stop();
            status_.Clear();
            const std::string gone = "bridge: " + GoneLine(LoggerName(logger_), goneUs, carried, "carried");
            if (!reconnect_) {
                PrintLines(WrapText(gone + " (with --reconnect the bridge waits for it to come back)"));
                Summary();
                return kStatusLoggerGone;
            }
            PrintLines(WrapText(gone + "; waiting for it to come back (rescanning every second)"));
            const bool back = AwaitLogger();
            gaps_.push_back({goneUs, HostMicroseconds()});
            if (!back) break;  // a signal
            bridge_.DiscardWaiting();
            bridge_.Start(slot_);
            std::fprintf(stderr, "bridge: %s back at %s\n", LoggerName(logger_).c_str(),
                         TimeOfDay(gaps_.back().toUs).c_str());
        }
        // A signal: the frames in hand and in the buffers get the drain time.
        bridge_.Drain();
        bridge_.Stop();
        status_.Clear();
        Summary();
        const std::string failure = bridge_.Failure();
        if (!failure.empty()) throw ToolFailure(failure);
        ForgetInterrupt();  // a signal ends the bridge as it should
        return Incomplete() ? kStatusIncomplete : kStatusDone;
    }

private:
    uint16_t OpenLogger(const std::string &device) {
        if (api_.WaitCANRxMsg == nullptr || api_.GetCANRxLostCount == nullptr) {
            throw ToolFailure(api_.path +
                              " lacks KELPO_WaitCANRxMsg or KELPO_GetCANRxLostCount, which the bridge needs: "
                              "load a newer build of the library");
        }
        return session_.Open(device, &logger_);
    }

    // Carries frames until a signal (true) or until the logger is found unplugged
    // (false). Throws when a port fails.
    bool Bridged() {
        Clock::time_point nextStatus = Clock::now() + std::chrono::milliseconds(kStatusMs);
        std::vector<uint64_t> last = Totals();
        Clock::time_point lastTime = Clock::now();
        for (;;) {
            // Without device events events_ is -1, which poll passes over.
            pollfd waits[3] = {{InterruptFd(), POLLIN, 0}, {bridge_.WakeFd(), POLLIN, 0}, {events_, POLLIN, 0}};
            int timeout = -1;
            if (status_.Shown()) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextStatus - Clock::now()).count();
                timeout = static_cast<int>(left < 0 ? 0 : left);
            }
            if (poll(waits, 3, timeout) < 0 && errno != EINTR) {
                throw ToolFailure("waiting in the bridge: " + Errno(errno));
            }
            if (waits[0].revents & POLLIN) return true;
            bool check = false;
            if (waits[1].revents & POLLIN) {
                std::string failure = bridge_.Failure();
                WarnOfCanFd();
                if (!failure.empty()) {
                    bridge_.Stop();
                    status_.Clear();
                    Summary();
                    throw ToolFailure(failure);
                }
                check = bridge_.WriteFailed();
            }
            if (waits[2].revents & POLLIN) check = DeviceEvent(events_, "hid", "remove") || check;
            if (bridge_.Gone()) return false;
            if (check && !LoggerThere()) return false;
            if (status_.Shown() && Clock::now() >= nextStatus) {
                Clock::time_point now = Clock::now();
                std::vector<uint64_t> totals = Totals();
                DrawStatus(last, totals, std::chrono::duration<double>(now - lastTime).count());
                last = totals;
                lastTime = now;
                nextStatus = now + std::chrono::milliseconds(kStatusMs);
            }
        }
    }

    // Whether the open logger is still plugged in: listed, and the listed one is the one
    // this slot holds (an open of it finds it in use), not one plugged in again since.
    // A logger that is there but does not answer is not taken for gone.
    bool LoggerThere() {
        if (api_.ScanDevice() != RC_OK) return true;  // cannot tell
        if (!Listed()) return false;
        uint16_t other = 0;
        if (api_.OpenDevice(&other, logger_.productId, logger_.serialNumber) != RC_OK) return true;
        api_.CloseDevice(other);
        return false;
    }

    bool Listed() {
        uint16_t productIds[256];
        uint32_t serialNumbers[256];
        uint8_t count = api_.ListDevice(productIds, serialNumbers);
        for (uint8_t i = 0; i < count; ++i) {
            if (productIds[i] == logger_.productId && serialNumbers[i] == logger_.serialNumber) return true;
        }
        return false;
    }

    // Rescans every second (and when a hidraw node appears) until the logger opens
    // again (true) or a signal comes (false).
    bool AwaitLogger() {
        for (;;) {
            if (api_.ScanDevice() == RC_OK && Listed()) {
                uint16_t slot = 0;
                if (api_.OpenDevice(&slot, logger_.productId, logger_.serialNumber) == RC_OK) {
                    slot_ = slot;
                    return true;
                }
            }
            pollfd waits[2] = {{InterruptFd(), POLLIN, 0}, {events_, POLLIN, 0}};
            if (poll(waits, 2, kRescanMs) < 0 && errno != EINTR) {
                throw ToolFailure("waiting for the logger: " + Errno(errno));
            }
            if (waits[0].revents & POLLIN) return false;
            if (waits[1].revents & POLLIN) DeviceEvent(events_, "hidraw", "add");
        }
    }

    // Frames carried so far, both ways.
    uint64_t Carried() {
        uint64_t carried = 0;
        for (uint64_t count : Totals()) carried += count;
        return carried;
    }

    // A gap while the logger was away, or frames queued and then lost on the way to it.
    bool Incomplete() {
        if (!gaps_.empty()) return true;
        for (auto &port : bridge_.Ports()) {
            if (bridge_.Tally(*port).txLost != 0) return true;
        }
        return false;
    }

    // Per port: written on the interface, queued from it.
    std::vector<uint64_t> Totals() {
        std::vector<uint64_t> totals;
        for (auto &port : bridge_.Ports()) {
            totals.push_back(port->counts.written.load());
            totals.push_back(port->counts.queued.load());
        }
        return totals;
    }

    void DrawStatus(const std::vector<uint64_t> &before, const std::vector<uint64_t> &now, double seconds) {
        std::vector<std::string> lines;
        size_t i = 0;
        for (auto &port : bridge_.Ports()) {
            for (const std::string &line : PortStatusLines(bridge_.Tally(*port), (now[i] - before[i]) / seconds,
                                                           (now[i + 1] - before[i + 1]) / seconds)) {
                lines.push_back(line);
            }
            i += 2;
        }
        status_.Draw(lines);
    }

    // Once per interface, at the first CAN FD frame on it.
    void WarnOfCanFd() {
        for (auto &port : bridge_.Ports()) {
            if (!port->sawCanFd.load() || port->warnedCanFd.exchange(true)) continue;
            status_.Clear();
            PrintLines(WrapText("bridge: a CAN FD frame came on " + port->mapping.interface +
                                "; a logger sends only classic frames, so it and any after it are not carried "
                                "(the summary counts them)"));
        }
    }

    void Summary() {
        WarnOfCanFd();
        bool queued = false;
        for (auto &port : bridge_.Ports()) {
            const PortTally tally = bridge_.Tally(*port);
            PrintLines(PortSummaryLines(tally));
            queued = queued || tally.queued != 0;
        }
        if (queued) std::fprintf(stderr, "%s\n", kQueuedFramesNote);
        for (const Gap &gap : gaps_) PrintLines(WrapText("bridge: " + LoggerName(logger_) + " " + GapText(gap)));
    }

    Session &session_;
    KelpoApi &api_;
    PortBridge &bridge_;
    bool quiet_, reconnect_;
    StatusLines status_;
    int events_ = -1;
    uint16_t slot_ = 0;
    ListedLogger logger_;
    std::vector<Gap> gaps_;  // while --reconnect waited for the logger
};

}  // namespace

const char *BridgeUnavailable() {
    return nullptr;
}

int RunBridgeSession(Session &session, const ArgReader &args, const BridgeOptions &options) {
    PortBridge bridge(session.Api(), ParseMappings(args, options.words));
    bridge.Prepare();
    BridgeRun run(session, bridge, options.quiet, options.reconnect);
    return run.Run(options.device);
}

}  // namespace kelpo
