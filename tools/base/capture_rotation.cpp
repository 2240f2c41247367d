// capture_rotation.cpp - rotated names, boundaries and the thread that finishes
// closed files.
#include "base/capture_rotation.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <system_error>

#include "formats/capture_time.h"
#include "formats/gzip_file.h"

namespace kelpo {

namespace fs = std::filesystem;

namespace {

// The number and its unit letter; false for anything else.
bool NumberAndUnit(const std::string &text, uint64_t &number, char &unit) {
    size_t i = 0;
    number = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        if (number > 1000000000000ULL) return false;
        number = number * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    if (i == 0 || i + 1 < text.size()) return false;
    unit = i < text.size() ? static_cast<char>(std::toupper(static_cast<unsigned char>(text[i]))) : 0;
    return number != 0;
}

// name split as dir/stem and suffix (".blf"; a .gz after it belongs to the suffix).
void SplitSuffix(const std::string &name, std::string &stem, std::string &suffix) {
    const size_t slash = name.find_last_of("/\\");
    size_t dot = name.find_last_of('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash) && name.substr(dot) == ".gz") {
        const size_t inner = name.find_last_of('.', dot - 1);
        if (inner != std::string::npos && (slash == std::string::npos || inner > slash)) dot = inner;
    }
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1) {
        dot = name.size();
    }
    stem = name.substr(0, dot);
    suffix = name.substr(dot);
}

}  // namespace

bool ParseSize(const std::string &text, uint64_t &bytes) {
    uint64_t number = 0;
    char unit = 0;
    if (!NumberAndUnit(text, number, unit)) return false;
    const uint64_t scale = unit == 0     ? 1
                           : unit == 'K' ? 1ULL << 10
                           : unit == 'M' ? 1ULL << 20
                           : unit == 'G' ? 1ULL << 30
                                         : 0;
    if (scale == 0 || number > (1ULL << 50) / scale) return false;
    bytes = number * scale;
    return true;
}

bool ParseDuration(const std::string &text, int64_t &seconds) {
    uint64_t number = 0;
    char unit = 0;
    if (!NumberAndUnit(text, number, unit)) return false;
    const int64_t scale = unit == 'S' || unit == 0 ? 1
                          : unit == 'M'            ? 60
                          : unit == 'H'            ? 3600
                          : unit == 'D'            ? 86400
                                                   : 0;
    if (scale == 0 || number > 100000000ULL / static_cast<uint64_t>(scale)) return false;
    seconds = static_cast<int64_t>(number) * scale;
    return true;
}

std::string RotatedName(const std::string &name, int64_t startUs, uint64_t sequence) {
    std::string stem, suffix;
    SplitSuffix(name, stem, suffix);
    const CalendarTime utc = UtcCalendar(startUs);
    char middle[48];
    std::snprintf(middle, sizeof middle, "-%04d%02d%02dT%02d%02d%02dZ-%06llu", utc.year, utc.month, utc.day, utc.hour,
                  utc.minute, utc.second, static_cast<unsigned long long>(sequence));
    return stem + middle + suffix;
}

int64_t NextBoundaryUs(int64_t nowUs, int64_t everySeconds) {
    int64_t days = 0, ms = 0;
    LocalDayOf(nowUs, days, ms);
    const int64_t midnightUs = nowUs - ms * 1000 - (nowUs - FloorToMillisecond(nowUs));
    const int64_t everyUs = everySeconds * 1000000;
    const int64_t since = nowUs - midnightUs;
    return midnightUs + (since / everyUs + 1) * everyUs;
}

std::vector<std::string> ExistingRotatedFiles(const std::string &name) {
    std::string stem, suffix;
    SplitSuffix(name, stem, suffix);
    fs::path stemPath(stem);
    const fs::path dir = stemPath.has_parent_path() ? stemPath.parent_path() : fs::path(".");
    const std::string base = stemPath.filename().string();
    auto quote = [](const std::string &text) {
        return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    };
    const std::string plain = suffix.size() > 3 && suffix.compare(suffix.size() - 3, 3, ".gz") == 0
                                  ? suffix.substr(0, suffix.size() - 3)
                                  : suffix;
    const std::regex pattern(quote(base) + R"(-\d{8}T\d{6}Z-\d{6,})" + quote(plain) + R"((\.gz)?)");
    std::error_code error;
    std::vector<std::string> found;
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        const std::string file = it->path().filename().string();
        if (std::regex_match(file, pattern)) found.push_back((dir / file).string());
    }
    // Named by start time, then by a number that runs on across runs: in name order.
    std::sort(found.begin(), found.end(), [](const std::string &a, const std::string &b) {
        return fs::path(a).filename() < fs::path(b).filename();
    });
    return found;
}

uint64_t LastSequence(const std::vector<std::string> &files) {
    uint64_t last = 0;
    for (const std::string &file : files) {
        const std::string base = fs::path(file).filename().string();
        const size_t z = base.rfind("Z-");
        if (z == std::string::npos) continue;
        last = std::max<uint64_t>(last, std::strtoull(base.c_str() + z + 2, nullptr, 10));
    }
    return last;
}

FileFinisher::FileFinisher(const std::string &name, const RotationChoice &choice) : choice_(choice) {
    if (choice_.keep != 0) {
        // The files of earlier runs of the same capture count towards keep.
        const std::vector<std::string> found = ExistingRotatedFiles(name);
        closed_.assign(found.begin(), found.end());
    }
    thread_ = std::thread([this] { Run(); });
}

FileFinisher::~FileFinisher() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void FileFinisher::Finish(const std::string &part, const std::string &final) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        queue_.emplace_back(part, final);
    }
    wake_.notify_all();
}

unsigned FileFinisher::Wait() {
    std::unique_lock<std::mutex> hold(lock_);
    idle_.wait(hold, [this] { return queue_.empty() && !busy_; });
    return failed_;
}

void FileFinisher::Run() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        wake_.wait(hold, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, nothing left
        const auto job = queue_.front();
        queue_.pop_front();
        busy_ = true;
        hold.unlock();
        std::string why, final = job.second;
        std::error_code error;
        bool ok = true;
        if (choice_.gzip) {
            final += ".gz";
            ok = GzipFile(job.first, final + ".part", why);
            if (ok) fs::rename(final + ".part", final, error);
            if (ok && error) why = "renaming " + final + ".part: " + error.message();
            ok = ok && !error;
            if (ok) fs::remove(job.first, error);
            if (!ok) fs::remove(final + ".part", error);
        } else {
            fs::rename(job.first, final, error);
            if (error) why = "renaming " + job.first + ": " + error.message();
            ok = !error;
        }
        if (!ok) std::fprintf(stderr, "dump: %s; %s stays as it is\n", why.c_str(), job.first.c_str());
        if (ok) Prune(final);
        hold.lock();
        if (!ok) ++failed_;
        busy_ = false;
        if (queue_.empty()) idle_.notify_all();
    }
}

void FileFinisher::Prune(const std::string &final) {
    if (choice_.keep == 0) return;
    closed_.push_back(final);
    while (closed_.size() > choice_.keep) {
        std::error_code error;
        fs::remove(closed_.front(), error);
        if (error) std::fprintf(stderr, "dump: deleting %s: %s\n", closed_.front().c_str(), error.message().c_str());
        closed_.pop_front();
    }
}

}  // namespace kelpo
