// capture_choice.h - dump's options for its capture files (-F, --rotate,
// --rotate-every, --keep, --gzip), read beside the command's others, and the files
// they open.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/args.h"
#include "base/capture_file.h"

namespace kelpo {

struct CaptureFileChoice {
    bool formatGiven = false;  // -F
    CaptureFormat format = CaptureFormat::Log;
    RotationChoice rotation;
};

// True (and consumed) when the next argument is one of these options; a bad value is
// a usage error.
bool TakeCaptureFileOption(ArgReader &args, CaptureFileChoice &choice);
// The format of a file: -F, else its suffix, else the candump log.
CaptureFormat ChosenFormat(const std::string &name, const CaptureFileChoice &choice);
// Checks the options against the outputs (usage errors): rotation needs a file.
void CheckCaptureFiles(const ArgReader &args, const CaptureFileChoice &choice, const std::vector<std::string> &names);
// The file (a .gz name compressed), in format; throws ToolFailure.
std::unique_ptr<CaptureFile> OpenCaptureFile(const std::string &name, CaptureFormat format,
                                             const CaptureFileChoice &choice,
                                             const std::vector<std::string> &interfaces);

}  // namespace kelpo
