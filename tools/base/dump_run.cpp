// dump_run.cpp - kelpo dump's loops, its gone loggers and its summary.
#include "base/dump_run.h"

#include <cstdio>

#include "base/exit_status.h"
#include "base/frame_fetch.h"
#include "base/frame_stamps.h"
#include "base/frame_transfer.h"
#include "host/tool_platform.h"

namespace kelpo {

namespace {

std::string Frames(uint64_t count) {
    return std::to_string(count) + (count == 1 ? " frame" : " frames");
}
}  // namespace

void Dump::OpenSources(const ArgReader &args) {
    if (!options_.remote.empty()) {
        bus_ = std::make_unique<RemoteBus>(options_.remote, options_.devices[0]);
        options_.onlyPort = bus_->Port();
        DumpTally tally;
        tally.name = bus_->Name();
        tallies_.push_back(std::move(tally));
        loggers_.push_back({0, ""});
        return;
    }
    if (options_.devices.empty()) options_.devices.push_back("");
    if (several_ && options_.stamps.device) {
        args.Fail("the loggers' own clocks are no common time line: with several -d, --stamps host or synced");
    }
    for (const std::string &name : options_.devices) {
        ListedLogger logger;
        const uint16_t slot = session_.Open(name, &logger);
        for (const DumpTally &tally : tallies_) {
            if (tally.slot == slot) args.Fail("-d " + name + " names " + LoggerName(logger) + " a second time");
        }
        DumpTally tally;
        tally.slot = slot;
        tally.name = LoggerName(logger);
        if (options_.stamps.synced && !several_)
            tally.clock = std::make_unique<SyncedClock>(options_.stamps.subsecondHz);
        tallies_.push_back(std::move(tally));
        char serial[16];
        std::snprintf(serial, sizeof serial, "%08X", static_cast<unsigned>(logger.serialNumber));
        loggers_.push_back({slot, serial});
    }
}

void Dump::OpenOutputs() {
    if (options_.errorFrames) {
        std::fputs("dump: the logger forwards no error frames, so there are none to show\n", stderr);
    }
    std::vector<std::string> interfaces;
    for (const MergedCapture::Logger &logger : loggers_) {
        for (uint8_t port = 1; port <= 2; ++port)
            interfaces.push_back(InterfaceName(several_ ? logger.name : "", port));
    }
    outputs_ = std::make_unique<CaptureOutputs>(options_.outputs, interfaces);
    if (options_.trigger.Any()) trigger_ = std::make_unique<CaptureTrigger>(options_.trigger);
    if (outputs_->Logging() && options_.logFile) {
        std::fprintf(stderr, "dump: logging to %s\n", options_.outputs.logName.c_str());
    }
}

void Dump::Write(size_t source, const Received &received, int64_t stampUs, bool synced) {
    DumpTally &tally = tallies_[source];
    ++tally.fetched;
    if (!options_.filters.Passes(received.frame)) {
        ++tally.filteredOut;
        return;
    }
    if (!trigger_) {
        Record(source, received, stampUs, synced);
        return;
    }
    bool started = false;
    trigger_->Offer({source, received, stampUs, synced}, released_, started);
    if (started && trigger_->Captures() > 1) outputs_->StartNewFiles();  // --repeat: a file each capture
    for (const HeldFrame &held : released_) Record(held.source, held.received, held.stampUs, held.synced);
    if (trigger_->Finished()) done_ = true;
}

void Dump::TickTrigger() {
    if (!trigger_) return;
    trigger_->Tick(Clock::now());
    if (trigger_->Finished()) done_ = true;
    status_.SetState(trigger_->StateText());
}

void Dump::Record(size_t source, const Received &received, int64_t stampUs, bool synced) {
    DumpTally &tally = tallies_[source];
    ++tally.counts[received.port];
    ++counts_[received.port];
    if (!synced) ++tally.unsynced;
    if (total_++ == 0) firstUs_ = previousUs_ = stampUs;
    outputs_->Add(received, source, stampUs);
    if (outputs_->Showing()) {
        const ViewChoice &view = options_.view;
        const int64_t referenceUs = view.time == TimeMode::Delta ? previousUs_ : firstUs_;
        std::string line = options_.logView
                               ? FormatReceivedLog(received, stampUs)
                               : FormatReceived(received, bus_ ? ServerTime(stampUs) : DecodeStamp(api_, received),
                                                view, options_.stamps, stampUs, referenceUs);
        if (!synced && !options_.logView) line += "  [not synced]";
        outputs_->Show(line);
    }
    previousUs_ = stampUs;
    done_ = options_.maxCount != 0 && total_ >= options_.maxCount;
}

void Dump::FlushOutputs() {
    outputs_->Flush();
}

void Dump::ReadLostCounts(uint16_t slot) {
    if (!lost_.known) return;
    for (uint8_t port : ports_) lost_.known = lost_.known && session_.LostCount(slot, port, lost_.perPort[port]);
    tallies_[0].lost = lost_;
}

void Dump::DumpOne() {
    uint16_t slot = tallies_[0].slot;
    // The server tells of lost frames in error messages (on standard error) instead.
    if (bus_) lost_.known = false;
    auto fetch = [&](uint8_t port, Received &received) {
        return bus_ ? bus_->Take(received) : FetchFrame(session_, slot, port, received);
    };
    while (!done_ && !Interrupted()) {
        bool any = false;
        for (uint8_t port : ports_) {
            Received received;
            // A bounded batch per port, so that a busy port does not starve the other.
            for (int batch = 0; !done_ && batch < 256 && fetch(port, received); ++batch) {
                any = true;
                bool synced = true;
                const int64_t stampUs = tallies_[0].clock ? tallies_[0].clock->StampMicroseconds(received, synced)
                                                          : StampMicroseconds(api_, received, options_.stamps);
                Write(0, received, stampUs, synced);
            }
        }
        if (outputs_->Showing() && any) status_.Clear();
        FlushOutputs();
        ReadLostCounts(slot);
        TickTrigger();
        TickTrigger();
        status_.Update(counts_, lost_);
        if (Clock::now() >= end_) done_ = true;
        if (any || done_) continue;
        Clock::time_point until = status_.Shown() ? std::min(end_, status_.Due()) : end_;
        if (trigger_) until = std::min(until, trigger_->PostEnd());
        if (bus_) {
            bus_->Wait(until);
        } else if (session_.WaitForFrames(slot, options_.onlyPort, until) == Session::Waited::Gone) {
            if (!LoggerWent(0, slot)) return;
        }
    }
}

bool Dump::LoggerWent(size_t source, uint16_t &slot) {
    DumpTally &tally = tallies_[source];
    const int64_t goneUs = HostMicroseconds();
    status_.Clear();
    // What came before it is in the files before the line is said.
    FlushOutputs();
    std::fprintf(stderr, "dump: %s%s\n", GoneLine(tally.name, goneUs, tally.fetched, "fetched").c_str(),
                 options_.reconnect ? "; waiting for it to come back" : "");
    if (!options_.reconnect) {
        endedByGone_ = true;
        done_ = true;
        return false;
    }
    uint16_t fresh = 0;
    const bool back = return_.Await(session_, slot, fresh, end_);
    MarkGap(source, {goneUs, HostMicroseconds()});
    if (!back) {
        done_ = true;
        return false;
    }
    std::fprintf(stderr, "dump: %s back at %s\n", tally.name.c_str(), TimeOfDay(tally.gaps.back().toUs).c_str());
    slot = tally.slot = fresh;
    loggers_[source].slot = fresh;
    return true;
}

void Dump::MarkGap(size_t source, const Gap &gap) {
    DumpTally &tally = tallies_[source];
    tally.gaps.push_back(gap);
    outputs_->MarkGap(source, gap.fromUs, gap.toUs,
                      tally.name + " " + GapText(gap) + ": none of its frames of that time are in the capture");
}

void Dump::CollectLostCounts(const MergedCapture &capture) {
    lost_ = LostCounts();
    for (size_t i = 0; i < tallies_.size(); ++i) {
        tallies_[i].lost.known = capture.Lost(i, tallies_[i].lost.perPort);
        lost_.known = lost_.known && tallies_[i].lost.known;
        for (uint8_t port : ports_) lost_.perPort[port] += tallies_[i].lost.perPort[port];
    }
}

bool Dump::TellEvent(const LoggerEvent &event) {
    DumpTally &tally = tallies_[event.source];
    status_.Clear();
    if (event.back) {
        // The gap opened at the gone event, which came first.
        const int64_t fromUs = tally.gaps.back().fromUs;
        tally.gaps.pop_back();
        MarkGap(event.source, {fromUs, event.atUs});
        std::fprintf(stderr, "dump: %s back at %s\n", tally.name.c_str(), TimeOfDay(event.atUs).c_str());
        return true;
    }
    FlushOutputs();
    std::fprintf(stderr, "dump: %s%s\n", GoneLine(tally.name, event.atUs, event.frames, "fetched").c_str(),
                 options_.reconnect ? "; waiting for it to come back" : "");
    if (!options_.reconnect) {
        endedByGone_ = true;
        return false;
    }
    tally.gaps.push_back({event.atUs, event.atUs});  // open until the logger is back
    return true;
}

void Dump::DumpMerged() {
    capture_ = std::make_unique<MergedCapture>(session_, loggers_, options_.onlyPort, options_.stamps, end_,
                                               options_.reconnect);
    std::vector<MergedFrame> frames;
    std::vector<LoggerEvent> events;
    bool more = true;
    while (!done_ && more) {
        frames.clear();
        events.clear();
        more = capture_->Take(frames, events, status_.Shown() ? status_.Due() : Clock::time_point::max());
        for (const MergedFrame &frame : frames) {
            if (done_) break;
            Write(frame.source, frame.received, frame.stampUs, frame.synced);
        }
        for (const LoggerEvent &event : events) {
            if (!TellEvent(event)) done_ = true;
        }
        if (outputs_->Showing() && !frames.empty()) status_.Clear();
        FlushOutputs();
        CollectLostCounts(*capture_);
        status_.Update(counts_, lost_);
    }
    capture_->Stop();
    if (endedByGone_) {
        // The other loggers' frames fetched before the end are written too.
        done_ = false;
        for (;;) {
            frames.clear();
            if (done_ || !capture_->Take(frames, events, Clock::now())) break;
            for (const MergedFrame &frame : frames) {
                if (!done_) Write(frame.source, frame.received, frame.stampUs, frame.synced);
            }
        }
        FlushOutputs();
    }
    // A logger still away at the end: its gap runs to the end.
    const int64_t nowUs = HostMicroseconds();
    for (size_t i = 0; i < tallies_.size(); ++i) {
        tallies_[i].clockText = capture_->ClockText(i);
        if (capture_->Away(i) && !tallies_[i].gaps.empty()) {
            const Gap open = tallies_[i].gaps.back();
            tallies_[i].gaps.pop_back();
            MarkGap(i, {open.fromUs, nowUs});
        }
    }
}

void Dump::EndOnWriteFailure(const WriteFailure &failure) {
    // The command ends here; the other outputs keep what they were given.
    status_.Clear();
    capture_.reset();
    const uint64_t written = outputs_->CloseAfter(failure);
    throw ToolFailure(std::string("dump: ") + failure.what() + "; " + std::to_string(written) + " of " +
                      Frames(total_) + " written" + (failure.target != "standard output" ? ", each whole" : ""));
}

int Dump::Run() {
    OpenOutputs();
    if (options_.seconds > 0) {
        end_ =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options_.seconds));
    }
    try {
        if (several_) {
            DumpMerged();
        } else {
            DumpOne();
        }
        outputs_->Close();
    } catch (const WriteFailure &failure) {
        EndOnWriteFailure(failure);
    } catch (...) {
        status_.Clear();
        throw;
    }
    status_.Clear();
    const uint64_t lostTotal = Summarize();
    bool gaps = false;
    for (const DumpTally &tally : tallies_) gaps = gaps || !tally.gaps.empty();
    const uint64_t unreadable = bus_ ? bus_->Unreadable() : 0;
    if (unreadable != 0) {
        std::fprintf(stderr, "dump: %s from the server could not be read and are missing\n",
                     Frames(unreadable).c_str());
    }
    // A served logger that went away leaves a gap in what the server sent.
    if (bus_ && bus_->WentAway()) gaps = true;
    int status = lostTotal != 0 || gaps || unreadable != 0 ? kStatusIncomplete : kStatusDone;
    if (endedByGone_) status = CombineStatus(status, kStatusLoggerGone);
    return status;
}

std::string Dump::TallyLine(const DumpTally &tally) const {
    std::string summary = several_ ? "dump: " + tally.name + ":" : "dump:";
    for (uint8_t port : ports_) {
        summary +=
            (port == ports_.front() ? " port " : ", port ") + std::to_string(port) + ": " + Frames(tally.counts[port]);
    }
    if (!options_.filters.Empty()) {
        summary += " (" + std::to_string(tally.filteredOut) + " more did not pass the filters)";
    }
    if (tally.lost.known) {
        summary += "; lost:";
        for (uint8_t port : ports_) {
            summary += (port == ports_.front() ? " port " : ", port ") + std::to_string(port) + ": " +
                       std::to_string(tally.lost.perPort[port]);
        }
    } else if (!bus_) {
        summary += "; this library does not count lost frames";
    }
    return summary;
}

void Dump::GapLines(const DumpTally &tally) const {
    if (tally.gaps.empty()) return;
    constexpr size_t kListed = 10;  // a night of gaps stays readable
    double seconds = 0;
    for (const Gap &gap : tally.gaps) seconds += gap.Seconds();
    const std::string who = several_ ? tally.name + ": " : "";
    std::fprintf(stderr, "dump: %s%zu gap%s while the logger was away, %.3f s in all\n", who.c_str(), tally.gaps.size(),
                 tally.gaps.size() == 1 ? "" : "s", seconds);
    for (size_t i = 0; i < tally.gaps.size() && i < kListed; ++i) {
        std::fprintf(stderr, "dump: %s%s\n", who.c_str(), GapText(tally.gaps[i]).c_str());
    }
    if (tally.gaps.size() > kListed) {
        std::fprintf(stderr, "dump: %sand %zu more gaps\n", who.c_str(), tally.gaps.size() - kListed);
    }
}

void Dump::ClockLines(const DumpTally &tally) const {
    const std::string who = several_ ? tally.name + " clock " : "logger clock ";
    std::fprintf(stderr, "dump: %s%s\n", who.c_str(), tally.clockText.c_str());
    if (tally.unsynced != 0) {
        std::fprintf(stderr,
                     "dump: %s%s stamped with the host's time at fetch: the logger's clock was not synced "
                     "yet\n",
                     several_ ? (tally.name + ": ").c_str() : "", Frames(tally.unsynced).c_str());
    }
}

uint64_t Dump::Summarize() {
    uint64_t lostTotal = 0;
    for (DumpTally &tally : tallies_) {
        if (!several_ && tally.clock) tally.clockText = tally.clock->QualityText();
        for (uint8_t port : ports_) lostTotal += tally.lost.perPort[port];
        std::fprintf(stderr, "%s\n", TallyLine(tally).c_str());
        GapLines(tally);
        if (options_.stamps.synced) ClockLines(tally);
    }
    if (trigger_) {
        std::fprintf(stderr, "dump: trigger %s after %u capture%s\n", trigger_->StateText(), trigger_->Captures(),
                     trigger_->Captures() == 1 ? "" : "s");
        if (trigger_->RingOverflow() != 0) {
            std::fprintf(stderr, "dump: the frames of --pre filled its ring of %zu: %s before a start not kept\n",
                         CaptureTrigger::kRingFrames, Frames(trigger_->RingOverflow()).c_str());
        }
    }
    if (capture_ && capture_->LateFrames() != 0) {
        std::fprintf(stderr, "dump: %s came more than %lld ms late and stand after frames stamped later\n",
                     Frames(capture_->LateFrames()).c_str(),
                     static_cast<long long>(std::chrono::milliseconds(MergedCapture::kHoldBack).count()));
    }
    if (lostTotal != 0) {
        std::fprintf(stderr,
                     "dump: %s lost: the logger's receive buffer was full (frames arrived faster than they were "
                     "fetched)\n",
                     Frames(lostTotal).c_str());
    }
    return lostTotal;
}
}  // namespace kelpo
