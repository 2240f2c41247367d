// capture_outputs.cpp - a dump's capture file, pcapng file and shown frames.
#include "base/capture_outputs.h"

#include <cstdio>

namespace kelpo {

CaptureOutputs::CaptureOutputs(const CaptureChoice &choice, const std::vector<std::string> &interfaces) {
    if (!choice.logName.empty()) {
        log_ = OpenCaptureFile(choice.logName, ChosenFormat(choice.logName, choice.files), choice.files, interfaces);
    }
    if (!choice.pcapName.empty()) {
        pcap_ = OpenCaptureFile(choice.pcapName, CaptureFormat::Pcapng, choice.files, interfaces);
    }
    if (choice.showFrames) shown_ = std::make_unique<RecordOutput>("-", false);
}

void CaptureOutputs::Add(const Received &received, size_t source, int64_t stampUs) {
    const CapturedFrame frame{stampUs, static_cast<uint32_t>(2 * source + received.port), received.frame};
    if (log_) {
        log_->Add(frame);
        if (received.aux != 0 && !lossTold_) {
            lossTold_ = true;
            std::fprintf(stderr, "dump: %s files do not keep %s\n", CaptureFormatName(log_->Format()),
                         log_->Loses().c_str());
        }
    }
    if (pcap_) pcap_->Add(frame);
}

bool CaptureOutputs::MarkGap(size_t source, int64_t startUs, int64_t endUs, const std::string &comment) {
    bool placed = false;
    for (CaptureFile *file : Files())
        placed = file->Gap(static_cast<uint32_t>(2 * source + 1), startUs, endUs, comment) || placed;
    return placed;
}

void CaptureOutputs::StartNewFiles() {
    for (CaptureFile *file : Files()) file->StartNewFile();
}

void CaptureOutputs::Show(const std::string &line) {
    shown_->Add(line + "\n");
}

std::vector<CaptureFile *> CaptureOutputs::Files() const {
    std::vector<CaptureFile *> files;
    for (CaptureFile *file : {log_.get(), pcap_.get()}) {
        if (file != nullptr) files.push_back(file);
    }
    return files;
}

void CaptureOutputs::Flush() {
    for (CaptureFile *file : Files()) file->Flush();
    if (shown_) shown_->Flush();
}

void CaptureOutputs::Close() {
    for (CaptureFile *file : Files()) file->Close();
    if (shown_) shown_->Close();
}

uint64_t CaptureOutputs::CloseAfter(const WriteFailure &failure) {
    uint64_t written = 0;
    for (CaptureFile *file : Files()) {
        if (file->Target() == failure.target) {
            written = file->Written();
            continue;
        }
        try {
            file->Close();
        } catch (const ToolFailure &) {
        }
    }
    if (shown_ && shown_->Target() == failure.target) return shown_->Written();
    if (shown_) {
        try {
            shown_->Close();
        } catch (const WriteFailure &) {
        }
    }
    return written;
}

}  // namespace kelpo
