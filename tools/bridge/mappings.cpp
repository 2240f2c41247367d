// mappings.cpp - the bridge's PORT=INTERFACE words.
#include "bridge/bridge.h"

namespace kelpo {

namespace {
// Linux's IFNAMSIZ: interface names are at most 15 characters.
constexpr size_t kInterfaceNameSize = 16;
}  // namespace

std::vector<Mapping> ParseMappings(const ArgReader &args, const std::vector<std::string> &words) {
    if (words.empty()) args.Fail("needs at least one PORT=INTERFACE, as in: bridge 1=vcan0 2=vcan1");
    if (words.size() > 2) args.Fail("a logger has two ports: give one or two PORT=INTERFACE");
    std::vector<Mapping> mappings;
    for (const std::string &word : words) {
        size_t equals = word.find('=');
        if (equals == std::string::npos) args.Fail("bad '" + word + "' (PORT=INTERFACE, as in 1=vcan0)");
        const std::string port = word.substr(0, equals), name = word.substr(equals + 1);
        if (port != "1" && port != "2") args.Fail("bad port '" + port + "' in '" + word + "' (1 or 2)");
        if (name.empty() || name.size() >= kInterfaceNameSize || name.find_first_of("/ \t") != std::string::npos) {
            args.Fail("bad interface name '" + name + "' in '" + word + "'");
        }
        Mapping mapping{static_cast<uint8_t>(port[0] - '0'), name};
        for (const Mapping &other : mappings) {
            if (other.port == mapping.port) args.Fail("port " + port + " is named twice; give each port once");
            if (other.interface == mapping.interface) {
                args.Fail(name +
                          " is named for both ports, which would send frames round between them; "
                          "give each port its own interface");
            }
        }
        mappings.push_back(mapping);
    }
    return mappings;
}

}  // namespace kelpo
