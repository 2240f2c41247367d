// capture_outputs.cpp - a dump's log file, pcapng file and shown frames.
#include "base/capture_outputs.h"

#include "formats/pcapng_writer.h"

namespace kelpo {

CaptureOutputs::CaptureOutputs(const CaptureChoice &choice, const std::vector<std::string> &interfaces) {
    if (!choice.logName.empty()) log_ = std::make_unique<RecordOutput>(choice.logName, false);
    if (!choice.pcapName.empty()) {
        pcap_ = std::make_unique<RecordOutput>(choice.pcapName, true);
        pcap_->AddHeader(PcapngHeader(interfaces));
    }
    if (choice.showFrames) shown_ = std::make_unique<RecordOutput>("-", false);
}

void CaptureOutputs::Add(const Received &received, size_t source, int64_t stampUs) {
    if (log_) log_->Add(FormatReceivedLog(received, stampUs) + "\n");
    if (!pcap_) return;
    const auto interfaceIndex = static_cast<uint32_t>(2 * source + received.port - 1);
    std::string comment;
    if (source < pendingComments_.size()) comment.swap(pendingComments_[source]);
    pcap_->Add(PcapngInterfacePacket(interfaceIndex, received.frame, stampUs, comment));
}

void CaptureOutputs::MarkGap(size_t source, int64_t startUs, int64_t endUs, const std::string &comment) {
    if (!pcap_) return;
    for (uint32_t port = 0; port < 2; ++port) {
        // Not a frame's record: the count of frames written stays as it was.
        pcap_->AddHeader(
            PcapngInterfaceStatistics(static_cast<uint32_t>(2 * source) + port, endUs, startUs, endUs, comment));
    }
    if (pendingComments_.size() <= source) pendingComments_.resize(source + 1);
    pendingComments_[source] = comment;
}

void CaptureOutputs::Show(const std::string &line) {
    shown_->Add(line + "\n");
}

std::vector<RecordOutput *> CaptureOutputs::All() const {
    std::vector<RecordOutput *> all;
    for (RecordOutput *output : {log_.get(), pcap_.get(), shown_.get()}) {
        if (output != nullptr) all.push_back(output);
    }
    return all;
}

void CaptureOutputs::Flush() {
    for (RecordOutput *output : All()) output->Flush();
}

void CaptureOutputs::Close() {
    for (RecordOutput *output : All()) output->Close();
}

uint64_t CaptureOutputs::CloseAfter(const WriteFailure &failure) {
    uint64_t written = 0;
    for (RecordOutput *output : All()) {
        if (output->Target() == failure.target) {
            written = output->Written();
            continue;
        }
        try {
            output->Close();
        } catch (const WriteFailure &) {
        }
    }
    return written;
}

}  // namespace kelpo
