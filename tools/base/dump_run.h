// dump_run.h - one run of kelpo dump once its options are read: its loggers (or a
// server's bus), its outputs, the loops that move frames from the ones to the others
// (one logger, or the merge of several), a logger that goes and comes back, and the
// summary with its exit status.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/args.h"
#include "base/capture_outputs.h"
#include "base/capture_trigger.h"
#include "base/logger_return.h"
#include "base/merged_capture.h"
#include "base/rate_status_line.h"
#include "base/remote_bus.h"
#include "base/session.h"
#include "base/synced_stamps.h"
#include "formats/frame_filter.h"
#include "formats/received_frames.h"

namespace kelpo {

struct DumpOptions {
    std::vector<std::string> devices;
    std::string remote;
    uint8_t onlyPort = 0;
    uint64_t maxCount = 0;
    double seconds = 0;
    bool logView = false, logFile = false, errorFrames = false, reconnect = false;
    FrameFilters filters;
    StampChoice stamps;
    ViewChoice view;
    CaptureChoice outputs;
    TriggerChoice trigger;            // --start-on, --pre, --stop-on, --post, --repeat
    uint32_t statusEverySeconds = 0;  // --status-every: whole status lines (0: on a terminal only)
};

// What the summary tells about one logger.
struct DumpTally {
    uint16_t slot = 0;
    std::string name;                    // "logger 0000000A"
    std::unique_ptr<SyncedClock> clock;  // --stamps synced with one logger
    uint64_t counts[3] = {};
    uint64_t filteredOut = 0, unsynced = 0;
    LostCounts lost;
    std::string clockText;
    uint64_t fetched = 0;   // filtered out or not: what the gone line counts
    std::vector<Gap> gaps;  // while --reconnect waited for the logger
};

// One run of kelpo dump: its loggers (or a server's bus), its outputs, the loop that
// moves frames from one to the other, and the summary.
class Dump {
public:
    using Clock = std::chrono::steady_clock;

    Dump(Session &session, const DumpOptions &options)
        : session_(session),
          api_(session.Api()),
          options_(options),
          several_(options.devices.size() > 1),
          ports_(options.onlyPort != 0 ? std::vector<uint8_t>{options.onlyPort} : std::vector<uint8_t>{1, 2}),
          status_(StandardErrorIsTerminal()) {
        if (options.statusEverySeconds != 0) status_.EveryLine(std::chrono::seconds(options.statusEverySeconds));
    }

    // Opens what the frames come from; usage errors through args.
    void OpenSources(const ArgReader &args);
    // Until the count, the time, Ctrl-C, a failure or a gone logger; the summary on
    // standard error. Returns the exit status (that of a signal is the caller's).
    int Run();

private:
    void OpenOutputs();
    // One frame into every output; stampUs is the chosen stamp.
    void Write(size_t source, const Received &received, int64_t stampUs, bool synced);
    // A frame the trigger lets through (or every frame without one) into the outputs.
    void Record(size_t source, const Received &received, int64_t stampUs, bool synced);
    // The trigger's state on the host's clock; the dump ends once it stopped for good.
    void TickTrigger();
    void FlushOutputs();
    void DumpOne();
    void ReadLostCounts(uint16_t slot);
    // The source's logger has gone: says so and, with --reconnect, waits for it to come
    // back into slot (true); false when the dump ends.
    bool LoggerWent(size_t source, uint16_t &slot);
    void MarkGap(size_t source, const Gap &gap);
    void DumpMerged();
    // A merged logger gone or back; false when the dump ends because of it.
    bool TellEvent(const LoggerEvent &event);
    void CollectLostCounts(const MergedCapture &capture);
    [[noreturn]] void EndOnWriteFailure(const WriteFailure &failure);
    // The summary on standard error; returns the frames lost.
    uint64_t Summarize();
    std::string TallyLine(const DumpTally &tally) const;
    void ClockLines(const DumpTally &tally) const;
    void GapLines(const DumpTally &tally) const;

    Session &session_;
    KelpoApi &api_;
    DumpOptions options_;
    const bool several_;
    const std::vector<uint8_t> ports_;
    std::unique_ptr<RemoteBus> bus_;
    std::vector<DumpTally> tallies_;
    std::vector<MergedCapture::Logger> loggers_;
    std::unique_ptr<CaptureOutputs> outputs_;
    std::unique_ptr<CaptureTrigger> trigger_;  // with --start-on or --stop-on
    std::vector<HeldFrame> released_;
    std::unique_ptr<MergedCapture> capture_;
    uint64_t counts_[3] = {};  // all loggers, for the status line
    uint64_t total_ = 0;
    LostCounts lost_;  // likewise
    int64_t firstUs_ = 0, previousUs_ = 0;
    StatusLine status_;
    Clock::time_point end_ = Clock::time_point::max();
    bool done_ = false;
    bool endedByGone_ = false;  // a logger went and the dump ended because of it
    LoggerReturn return_;       // the single logger's wait to come back
};
}  // namespace kelpo
