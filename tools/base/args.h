// args.h - the tool's small command-line reader and number parsing. Options come as
// -x VALUE, -xVALUE, --name VALUE or --name=VALUE; short flags may be grouped, with a
// short option taking a value last (-Ln2, -Lo FILE); "--" ends the options.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelpo {

class ArgReader {
public:
    ArgReader(std::string command, std::vector<std::string> args);

    bool More() const;
    // True (and consumed) when the next argument is this flag.
    bool Flag(const char *shortName, const char *longName);
    // True (and consumed, value stored) when the next argument is this option.
    bool Value(const char *shortName, const char *longName, std::string &value);
    // The next argument, which must be positional; an unknown option is a usage error.
    std::string Positional();
    // Fails with a usage error naming the command.
    [[noreturn]] void Fail(const std::string &message) const;
    const std::string &Command() const { return command_; }

private:
    std::string command_;
    std::vector<std::string> args_;
    size_t next_ = 0;
    bool optionsEnded_ = false;
};

// Decimal, or hexadecimal after 0x. Usage error (naming what) when not a number or
// above max.
uint32_t ParseNumber(const ArgReader &reader, const std::string &text, uint32_t max, const char *what);
// Hexadecimal with or without 0x.
uint32_t ParseHex(const ArgReader &reader, const std::string &text, uint32_t max, const char *what);
// A decimal number of seconds, fractions allowed.
double ParseSeconds(const ArgReader &reader, const std::string &text, const char *what);
// Port 1 or 2.
uint8_t ParsePort(const ArgReader &reader, const std::string &text);

}  // namespace kelpo
