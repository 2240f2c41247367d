// tool_errors.h - the two kinds of failure a kelpo command reports, each as one line.
#pragma once

#include <stdexcept>

namespace kelpo {

// A failure of the operation: exit status 1.
struct ToolFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A command line that cannot be obeyed: exit status 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace kelpo
