// network_address.cpp - reading listen addresses, remote servers and allowed networks.
#include "formats/network_address.h"

#include <cstdio>

namespace kelpo::serve {

namespace {

bool ReadDecimal(const std::string &text, uint32_t max, uint32_t &value) {
    if (text.empty() || text.size() > 10) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > max) return false;
    value = static_cast<uint32_t>(v);
    return true;
}

bool ReadPort(const std::string &text, uint16_t &port) {
    uint32_t value = 0;
    if (!ReadDecimal(text, 65535, value)) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

}  // namespace

}  // namespace kelpo::serve

namespace kelpo::net {

std::string FormatEndpoint(const Endpoint &endpoint) {
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", endpoint.address >> 24, (endpoint.address >> 16) & 255,
                  (endpoint.address >> 8) & 255, endpoint.address & 255, endpoint.port);
    return text;
}

}  // namespace kelpo::net

namespace kelpo::serve {

bool ParseIpv4(const std::string &text, uint32_t &address) {
    uint32_t value = 0;
    size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        size_t end = part < 3 ? text.find('.', at) : text.size();
        if (end == std::string::npos) return false;
        uint32_t byte = 0;
        if (end - at > 3 || !ReadDecimal(text.substr(at, end - at), 255, byte)) return false;
        value = value << 8 | byte;
        at = end + 1;
    }
    address = value;
    return true;
}

bool ParseListen(const std::string &text, net::Endpoint &endpoint, std::string &why) {
    const size_t colon = text.rfind(':');
    const std::string address = colon == std::string::npos ? text : text.substr(0, colon);
    endpoint = {kLoopback, kDefaultPort};
    if (!address.empty() && !ParseIpv4(address, endpoint.address)) {
        why = "bad --listen '" + text + "' (an IPv4 address and port, as 0.0.0.0:29536)";
        return false;
    }
    if (colon != std::string::npos && !ReadPort(text.substr(colon + 1), endpoint.port)) {
        why = "bad port in --listen '" + text + "' (0 to 65535; 0 lets the system choose)";
        return false;
    }
    return true;
}

bool ParseRemote(const std::string &text, std::string &host, uint16_t &port, std::string &why) {
    const size_t colon = text.rfind(':');
    host = colon == std::string::npos ? text : text.substr(0, colon);
    port = kDefaultPort;
    if (host.empty() || (colon != std::string::npos && (!ReadPort(text.substr(colon + 1), port) || port == 0))) {
        why = "bad --remote '" + text + "' (HOST or HOST:PORT, as 192.168.1.20:29536)";
        return false;
    }
    return true;
}

bool ParseNetwork(const std::string &text, Network &network, std::string &why) {
    const size_t slash = text.find('/');
    uint32_t bits = 32;
    why = "bad --allow '" + text + "' (an IPv4 network, as 192.168.1.0/24, or one address)";
    if (!ParseIpv4(text.substr(0, slash), network.address)) return false;
    if (slash != std::string::npos && !ReadDecimal(text.substr(slash + 1), 32, bits)) return false;
    network.mask = bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
    if ((network.address & ~network.mask) != 0) {
        why = "bad --allow '" + text + "': the address has bits set below the mask";
        return false;
    }
    return true;
}

bool Allowed(const std::vector<Network> &allowed, uint32_t address) {
    if (allowed.empty()) return true;
    for (const Network &network : allowed) {
        if ((address & network.mask) == network.address) return true;
    }
    return false;
}

}  // namespace kelpo::serve
