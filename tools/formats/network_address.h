// network_address.h - network addresses as the command line gives them: where kelpo
// serve listens (ADDR:PORT), which clients it lets in (--allow CIDR), and the server a
// client command reaches (--remote HOST:PORT).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelpo::net {

// An IPv4 address and port, both in host byte order.
struct Endpoint {
    uint32_t address = 0;
    uint16_t port = 0;
};

// "127.0.0.1:29536".
std::string FormatEndpoint(const Endpoint &endpoint);

}  // namespace kelpo::net

namespace kelpo::serve {

constexpr uint16_t kDefaultPort = 29536;
constexpr uint32_t kLoopback = 0x7F000001;

// A dotted IPv4 address into host byte order.
bool ParseIpv4(const std::string &text, uint32_t &address);

// "ADDR:PORT", "ADDR" (the default port) or ":PORT" (loopback); false with the reason.
bool ParseListen(const std::string &text, net::Endpoint &endpoint, std::string &why);

// "HOST:PORT" or "HOST" (the default port) for the tool's client; HOST may be a name.
bool ParseRemote(const std::string &text, std::string &host, uint16_t &port, std::string &why);

struct Network {
    uint32_t address = 0, mask = 0;
};

// "10.0.0.0/8" or "192.168.1.7" (one address); false with the reason.
bool ParseNetwork(const std::string &text, Network &network, std::string &why);

// Whether a client at this address may connect: any when the list is empty.
bool Allowed(const std::vector<Network> &allowed, uint32_t address);

}  // namespace kelpo::serve
