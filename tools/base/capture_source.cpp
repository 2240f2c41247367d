// capture_source.cpp - files and standard input under the capture readers.
#include "base/capture_source.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "host/tool_errors.h"
#include "host/tool_platform.h"

namespace kelpo {

// The file's bytes (or standard input's), with the first bytes looked at once for gzip.
class CaptureInput::Source : public ByteSource {
public:
    Source(CaptureInput &input) : input_(input) {}

    size_t Read(char *buffer, size_t size) override {
        if (peeked_ < peek_.size()) {
            const size_t n = std::min(size, peek_.size() - peeked_);
            std::memcpy(buffer, peek_.data() + peeked_, n);
            peeked_ += n;
            return n;
        }
        return Raw(buffer, size);
    }

    // The first bytes, read ahead and handed out again by Read.
    const std::string &Peek() {
        char buffer[2];
        size_t got = 0;
        while (got < sizeof buffer) {
            const size_t n = Raw(buffer + got, sizeof buffer - got);
            if (n == 0) break;
            got += n;
        }
        peek_.assign(buffer, got);
        return peek_;
    }

private:
    size_t Raw(char *buffer, size_t size) {
        if (input_.file_ == nullptr) {
            for (;;) {
                size_t got = 0;
                int error = 0;
                const InputWait wait = ReadStandardInput(buffer, size, got, error);
                if (wait == InputWait::Failed) Fail(error);
                if (wait == InputWait::Read && got == 0) continue;  // a signal cut the read short
                input_.position_ += got;
                return wait == InputWait::Read ? got : 0;
            }
        }
        const size_t got = std::fread(buffer, 1, size, input_.file_);
        if (std::ferror(input_.file_)) Fail(errno);
        input_.position_ += got;
        return got;
    }

    [[noreturn]] void Fail(int error) const {
        throw ToolFailure("replay: cannot read " + input_.name_ + ": " + std::strerror(error));
    }

    CaptureInput &input_;
    std::string peek_;
    size_t peeked_ = 0;
};

CaptureInput::CaptureInput(const std::string &name, bool formatGiven, CaptureFormat format) : name_(name) {
    bool found = false;
    format_ = FormatOfName(name, found, gz_);
    if (formatGiven) format_ = format;
    if (format_ == CaptureFormat::Pcapng) throw ToolFailure("replay: pcapng is written by kelpo dump, not read");
    if (name != "-") {
        std::error_code error;
        if (std::filesystem::is_directory(name, error)) {
            throw ToolFailure("replay: cannot read " + name + ": " + std::strerror(EISDIR));
        }
        file_ = std::fopen(name.c_str(), "rb");
        if (file_ == nullptr) throw ToolFailure("replay: cannot read " + name + ": " + std::strerror(errno));
        const auto bytes = std::filesystem::file_size(name, error);
        size_ = error ? 0 : static_cast<uint64_t>(bytes);
    }
    Open();
}

CaptureInput::~CaptureInput() {
    if (file_ != nullptr) std::fclose(file_);
}

void CaptureInput::Open() {
    reader_.reset();
    gunzip_.reset();
    source_ = std::make_unique<Source>(*this);
    const std::string &first = source_->Peek();
    ByteSource *bytes = source_.get();
    if (gz_ || LooksGzipped(first.data(), first.size())) {
        gunzip_ = Gunzip(*source_);
        bytes = gunzip_.get();
    }
    reader_ = MakeCaptureReader(format_, *bytes);
}

void CaptureInput::Rewind() {
    std::rewind(file_);
    position_ = 0;
    Open();
}

bool CaptureInput::Next(CaptureEntry &entry) {
    try {
        return reader_->Next(entry);
    } catch (const FormatError &error) {
        throw ToolFailure(error.Message(name_));
    }
}

std::string CaptureInput::Where() const {
    const std::string where = reader_->Where();
    const bool line = !where.empty() && where[0] >= '0' && where[0] <= '9';
    return name_ + (line ? ":" : ": ") + where;
}

}  // namespace kelpo
