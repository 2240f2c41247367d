// result_text.h - result codes of the library in words, and the tool's failure types.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace kelpo {

// "no answer from the logger within 2000 ms, 0x10100".
std::string DescribeResult(int32_t result);

// A failure of the operation: printed as one line, exit status 1.
struct ToolFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A command line that cannot be obeyed: printed as one line, exit status 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws ToolFailure("WHAT: <result in words>, 0x...") unless result is RC_OK.
void CheckResult(int32_t result, const std::string &what);

}  // namespace kelpo
