// transport_faults.h - whose loss it was, for the guest tests that count frames: the
// device programs count what the kernel dropped below the library (uhid's or usbhid's
// full output queue, from the kernel log; hidraw's full input queue, from the guest
// scripts' kprobe events), so a test that lost frames says "uhid dropped N output
// reports" or "hidraw dropped N input reports" (a transport fault: the test runs once
// more and the fault is reported) or, with nothing dropped below, fails as the
// library's fault.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/logger_client.h"

namespace guest {

// What one logger's device program counted ("counts ID"): output reports received,
// gaps in the numbered frames they carried, input reports handed to the device, the
// kernel's warnings that its output queue was full (-1: not known).
struct LoggerCounts {
    long long received = 0, gaps = 0, handed = 0, queueFull = -1;
};

inline LoggerCounts Counts(LoggerClient &devices, int id) {
    std::istringstream answer(devices.Ask("counts " + std::to_string(id)));
    std::string ok;
    LoggerCounts counts;
    answer >> ok >> std::hex >> counts.received >> counts.gaps >> counts.handed >> std::dec >> counts.queueFull;
    EXPECT_EQ(ok, "ok") << answer.str();
    return counts;
}

// hidraw's probe counts, all devices ("hidraw"): reports handed over (some missed in
// interrupts), reports read, reads the probe missed; false where the guest has none.
struct HidrawProbes {
    long long reports = 0, reads = 0, readsMissed = 0;
};

inline bool HidrawCounts(LoggerClient &devices, HidrawProbes *probes) {
    std::istringstream answer(devices.Ask("hidraw"));
    std::string ok;
    answer >> ok >> std::hex >> probes->reports >> probes->reads >> probes->readsMissed;
    return ok == "ok";
}

// The drops below the library from its making on, for one device program's loggers:
// the kernel's output-queue warnings for them, and what hidraw dropped on the way in
// (the input reports they handed over less the reports read from hidraw; the other
// devices stay quiet meanwhile).
class DropWatch {
public:
    // transport names the device kind in the text: "uhid", or "gadget" (usbhid's queue).
    DropWatch(LoggerClient &devices, std::vector<int> ids, const std::string &transport)
        : devices_(devices), ids_(std::move(ids)), outputLayer_(transport == "uhid" ? "uhid" : "usbhid") {
        for (int id : ids_) before_.push_back(Counts(devices_, id));
        probes_ = HidrawCounts(devices_, &probesBefore_);
    }

    // Under Wine, a layer sits between hidraw and the library: its HID stack reads hidraw
    // and queues the reports for the library's reader, whose count (reports received
    // whole since the slot's open, KELPO_GetReadCounts) tells whether that layer kept
    // every report hidraw handed it.
    void WatchReader(std::string layer, std::function<long long()> readerReports) {
        readerLayer_ = std::move(layer);
        readerReports_ = std::move(readerReports);
        readerBefore_ = readerReports_();
    }

    // "" when nothing was dropped below the library since, else what was, e.g. "uhid
    // dropped 11 output reports (the logger saw 3 gaps)". Asked once the test has
    // fetched what it could: an input report hidraw still holds counts as dropped.
    std::string Dropped() {
        Totals totals = Since();
        std::string text;
        if (totals.queueFull > 0)
            text = outputLayer_ + " dropped " + std::to_string(totals.queueFull) + " output reports (the logger saw " +
                   std::to_string(totals.gaps) + " gaps)";
        HidrawProbes now;
        // A read the probe missed would look like a drop: then hidraw is not blamed.
        if (probes_ && HidrawCounts(devices_, &now) && now.readsMissed == probesBefore_.readsMissed) {
            long long dropped = totals.handed - (now.reads - probesBefore_.reads);
            if (dropped > 0)
                text += (text.empty() ? "" : "; ") + std::string("hidraw dropped ") + std::to_string(dropped) +
                        " input reports";
            long long keptBack = ReaderShortfall(now);
            if (keptBack > 0)
                text += (text.empty() ? "" : "; ") + readerLayer_ + " dropped " + std::to_string(keptBack) +
                        " input reports";
        }
        return text;
    }

    // The counts behind a verdict, for the record and for a failure's message.
    std::string Summary() {
        Totals totals = Since();
        char text[256];
        snprintf(text, sizeof text,
                 "%lld output reports received, %lld gaps, %lld input reports handed over, %lld queue-full warnings",
                 totals.received, totals.gaps, totals.handed, totals.queueFull);
        std::string summary = text;
        HidrawProbes now;
        if (probes_ && HidrawCounts(devices_, &now)) {
            snprintf(text, sizeof text, "; hidraw: %lld reports handed over, %lld read, %lld reads missed by the probe",
                     now.reports - probesBefore_.reports, now.reads - probesBefore_.reads,
                     now.readsMissed - probesBefore_.readsMissed);
            summary += text;
        } else {
            summary += "; hidraw: no probes";
        }
        if (readerReports_)
            summary += "; the library's reader: " + std::to_string(readerReports_() - readerBefore_) + " reports";
        return summary;
    }

private:
    struct Totals {
        long long received = 0, gaps = 0, handed = 0, queueFull = 0;
    };
    Totals Since() {
        Totals totals;
        for (size_t i = 0; i < ids_.size(); ++i) {
            LoggerCounts now = Counts(devices_, ids_[i]);
            totals.received += now.received - before_[i].received;
            totals.gaps += now.gaps - before_[i].gaps;
            totals.handed += now.handed - before_[i].handed;
            if (now.queueFull >= 0 && before_[i].queueFull >= 0)
                totals.queueFull += now.queueFull - before_[i].queueFull;
        }
        return totals;
    }

    // The reports hidraw handed to the layer above it that the library's reader never
    // received (0 without a layer between them).
    long long ReaderShortfall(const HidrawProbes &now) {
        if (!readerReports_) return 0;
        return (now.reads - probesBefore_.reads) - (readerReports_() - readerBefore_);
    }

    LoggerClient &devices_;
    std::vector<int> ids_;
    std::string outputLayer_;
    std::vector<LoggerCounts> before_;
    bool probes_ = false;
    HidrawProbes probesBefore_;
    std::string readerLayer_;
    std::function<long long()> readerReports_;
    long long readerBefore_ = 0;
};

// What one run of a counting test found: frames that never came (empty: none), and
// what the layers below dropped meanwhile (DropWatch::Dropped) with their counts.
struct Attempt {
    std::string lost;
    std::string dropped;
    std::string counts;
};

enum class Verdict { Clean, TransportFault, LibraryFault };

// A loss while the transport dropped reports is the transport's fault; a loss with
// nothing dropped below is the library's.
inline Verdict Judge(const Attempt &found) {
    if (found.lost.empty()) return Verdict::Clean;
    return found.dropped.empty() ? Verdict::LibraryFault : Verdict::TransportFault;
}

// Runs attempt (which fails the test itself on a frame repeated, reordered or torn) and
// judges what it lost: a transport fault is reported (test property
// "transport_fault") and the run made once more; the library's fault fails the test.
inline void RunTellingLosses(const std::function<void(Attempt &)> &attempt) {
    for (int run = 1; run <= 2; ++run) {
        Attempt found;
        attempt(found);
        if (::testing::Test::HasFailure()) return;
        Verdict verdict = Judge(found);
        if (verdict == Verdict::Clean) return;
        if (verdict == Verdict::LibraryFault) {
            ADD_FAILURE() << "library fault: " << found.lost << "and nothing was dropped below the library ("
                          << found.counts << ")";
            return;
        }
        std::string fault = "transport fault: " + found.dropped + "; " + found.lost;
        ::testing::Test::RecordProperty(run == 1 ? "transport_fault" : "transport_fault_again", fault);
        printf("    %s\n", fault.c_str());
        fflush(stdout);
        if (run == 2) GTEST_SKIP() << fault << "(in the retry too)";
        printf("    the run is retried once\n");
    }
}

}  // namespace guest
