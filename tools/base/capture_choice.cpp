// capture_choice.cpp - dump's capture file options.
#include "base/capture_choice.h"

namespace kelpo {

bool TakeCaptureFileOption(ArgReader &args, CaptureFileChoice &choice) {
    std::string value;
    if (args.Value("-F", "--format", value)) {
        if (!ParseCaptureFormat(value, choice.format))
            args.Fail("bad format '" + value + "' (log, pcapng, asc, blf or trc)");
        choice.formatGiven = true;
    } else if (args.Value(nullptr, "--rotate", value)) {
        if (!ParseSize(value, choice.rotation.maxBytes)) args.Fail("bad --rotate '" + value + "' (as 100M or 1G)");
    } else if (args.Value(nullptr, "--rotate-every", value)) {
        if (!ParseDuration(value, choice.rotation.everySeconds))
            args.Fail("bad --rotate-every '" + value + "' (as 1h, 15m, 30s or 1d)");
    } else if (args.Value(nullptr, "--keep", value)) {
        choice.rotation.keep = ParseNumber(args, value, 1000000, "count of files to keep");
        if (choice.rotation.keep == 0) args.Fail("--keep keeps at least 1 file");
    } else if (args.Flag(nullptr, "--gzip")) {
        choice.rotation.gzip = true;
    } else {
        return false;
    }
    return true;
}

CaptureFormat ChosenFormat(const std::string &name, const CaptureFileChoice &choice) {
    bool found = false, gz = false;
    const CaptureFormat format = FormatOfName(name, found, gz);
    return choice.formatGiven ? choice.format : format;
}

void CheckCaptureFiles(const ArgReader &args, const CaptureFileChoice &choice, const std::vector<std::string> &names) {
    const RotationChoice &rotation = choice.rotation;
    const bool asked = rotation.maxBytes != 0 || rotation.everySeconds != 0 || rotation.gzip || rotation.keep != 0;
    bool file = false;
    for (const std::string &name : names) {
        if (name.empty()) continue;
        if (name == "-" && asked) args.Fail("--rotate, --rotate-every, --keep and --gzip need a file, not -");
        file = true;
    }
    if (asked && !file) args.Fail("--rotate, --rotate-every, --keep and --gzip need -o FILE or -w FILE");
    if (rotation.keep != 0 && !rotation.Rotates()) args.Fail("--keep needs --rotate, --rotate-every or --repeat");
}

std::unique_ptr<CaptureFile> OpenCaptureFile(const std::string &name, CaptureFormat format,
                                             const CaptureFileChoice &choice,
                                             const std::vector<std::string> &interfaces) {
    bool found = false, gz = false;
    FormatOfName(name, found, gz);
    RotationChoice rotation = choice.rotation;
    rotation.gzip = rotation.gzip || (gz && name != "-");
    // With --gzip the name given is the plain one; the closed files get .gz.
    return std::make_unique<CaptureFile>(name, format, rotation, interfaces);
}

}  // namespace kelpo
