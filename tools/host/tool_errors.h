// tool_errors.h - the kinds of failure a kelpo command reports, each as one line.
#pragma once

#include <stdexcept>

namespace kelpo {

// A failure of the operation: exit status 1.
struct ToolFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The logger went away and the command could not go on without it: exit status 4.
struct LoggerGoneFailure : ToolFailure {
    using ToolFailure::ToolFailure;
};

// A command line that cannot be obeyed: exit status 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace kelpo
