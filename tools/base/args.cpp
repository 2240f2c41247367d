// args.cpp - the tool's command-line reader and number parsing.
#include "base/args.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "formats/number_text.h"
#include "host/tool_errors.h"

namespace kelpo {

ArgReader::ArgReader(std::string command, std::vector<std::string> args)
    : command_(std::move(command)), args_(std::move(args)) {}

bool ArgReader::More() const {
    return next_ < args_.size();
}

bool ArgReader::Flag(const char *shortName, const char *longName) {
    if (!More() || optionsEnded_) return false;
    const std::string &arg = args_[next_];
    if ((shortName != nullptr && arg == shortName) || (longName != nullptr && arg == longName)) {
        ++next_;
        return true;
    }
    // Grouped short options: -Ln2 is -L -n2.
    if (shortName != nullptr && arg.size() > 2 && arg[0] == '-' && arg[1] != '-' && arg[1] == shortName[1]) {
        args_[next_] = "-" + arg.substr(2);
        return true;
    }
    return false;
}

bool ArgReader::Value(const char *shortName, const char *longName, std::string &value) {
    if (!More() || optionsEnded_) return false;
    const std::string &arg = args_[next_];
    bool separate = (shortName != nullptr && arg == shortName) || (longName != nullptr && arg == longName);
    if (separate) {
        if (next_ + 1 >= args_.size()) Fail("option " + arg + " needs a value");
        value = args_[next_ + 1];
        next_ += 2;
        return true;
    }
    if (shortName != nullptr && arg.size() > 2 && arg.compare(0, 2, shortName) == 0) {
        value = arg.substr(2);
        ++next_;
        return true;
    }
    size_t longLength = longName != nullptr ? std::strlen(longName) : 0;
    if (longLength > 0 && arg.size() > longLength && arg.compare(0, longLength, longName) == 0 &&
        arg[longLength] == '=') {
        value = arg.substr(longLength + 1);
        ++next_;
        return true;
    }
    return false;
}

std::string ArgReader::Positional() {
    const std::string &arg = args_[next_];
    if (!optionsEnded_ && arg == "--") {
        optionsEnded_ = true;
        ++next_;
        return More() ? Positional() : std::string();
    }
    if (!optionsEnded_ && arg.size() > 1 && arg[0] == '-') Fail("unknown option " + arg);
    ++next_;
    return arg;
}

void ArgReader::Fail(const std::string &message) const {
    throw UsageError(command_ + ": " + message + " (see kelpo " + command_ + " --help)");
}

namespace {

[[noreturn]] void BadNumber(const ArgReader &reader, const std::string &text, uint32_t max, const char *what,
                            bool hex) {
    char limit[16];
    std::snprintf(limit, sizeof limit, hex ? "%X" : "%u", max);
    reader.Fail(std::string("bad ") + what + " '" + text + "' (" + (hex ? "hexadecimal, " : "") + "at most " + limit +
                ")");
}

}  // namespace

uint32_t ParseNumber(const ArgReader &reader, const std::string &text, uint32_t max, const char *what) {
    uint32_t value = 0;
    bool ok = HasHexPrefix(text) ? ReadDigits(text.substr(2), 16, max, value) : ReadDigits(text, 10, max, value);
    if (!ok) BadNumber(reader, text, max, what, false);
    return value;
}

uint32_t ParseHex(const ArgReader &reader, const std::string &text, uint32_t max, const char *what) {
    uint32_t value = 0;
    if (!ReadHex(text, max, value)) BadNumber(reader, text, max, what, true);
    return value;
}

double ParseSeconds(const ArgReader &reader, const std::string &text, const char *what) {
    char *end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    if (text.empty() || end == nullptr || *end != '\0' || !(value >= 0) || value > 1e9) {
        reader.Fail(std::string("bad ") + what + " '" + text + "' (seconds, for example 2 or 0.5)");
    }
    return value;
}

uint8_t ParsePort(const ArgReader &reader, const std::string &text) {
    if (text != "1" && text != "2") reader.Fail("bad port '" + text + "' (1 or 2)");
    return static_cast<uint8_t>(text[0] - '0');
}

}  // namespace kelpo
