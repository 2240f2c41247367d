// server_report.cpp - what kelpo serve tells beyond its clients: the discovery beacon,
// the log lines, the status line per bus on a terminal and the summary at the end.
#include "serve/server.h"

#include <cstdio>

#include "base/logger_return.h"

namespace kelpo::serve {

namespace {

constexpr uint16_t kBeaconPort = 42000;

}  // namespace

void Server::Log(const std::string &line) {
    if (!options_.quiet) LogAlways(line);
}

void Server::LogAlways(const std::string &line) {
    ClearStatus();
    std::fprintf(stderr, "serve: %s\n", line.c_str());
}

void Server::SendBeacon() {
    std::vector<std::string> names;
    for (BusPort *bus : buses_) names.push_back(bus->Name());
    const bool any = options_.listen.address == 0;
    const std::string url =
        "can://" + (any ? net::HostName() + ":" + std::to_string(address_.port) : net::FormatEndpoint(address_));
    const std::string beacon = FormatBeacon(net::HostName(), url, names.data(), names.size());
    // On loopback the beacon stays on this machine; elsewhere it goes to the whole network.
    const uint32_t to = (options_.listen.address >> 24) == 127 ? 0x7FFFFFFF : 0xFFFFFFFF;
    std::string why;
    if (!net::SendDatagram(beacon_, {to, kBeaconPort}, beacon, why) && why != beaconFailure_) {
        Log("sending the beacon: " + why);
        beaconFailure_ = why;
    }
}

void Server::DrawStatus(Clock::time_point now) {
    const double seconds = std::chrono::duration<double>(now - lastStatus_).count();
    std::string text = "\r";
    if (statusDrawn_ > 1) text += "\033[" + std::to_string(statusDrawn_ - 1) + "A";
    for (size_t b = 0; b < buses_.size(); ++b) {
        BusPort &bus = *buses_[b];
        size_t clients = 0;
        std::string drops;
        for (const auto &session : sessions_) {
            if (session->Bus() != &bus) continue;
            ++clients;
            drops += " " + std::to_string(session->output.dropped);
        }
        char line[160];
        if (bus.Gone()) {
            std::snprintf(line, sizeof line, "%s: logger gone since %s  %zu clients  tx lost %llu", bus.Name().c_str(),
                          TimeOfDay(goneSinceUs_[b]).c_str(), clients, static_cast<unsigned long long>(bus.txLost));
        } else {
            std::snprintf(line, sizeof line,
                          "%s: %zu clients  %.0f/s to them  %.0f/s from them  lost %llu/%llu  "
                          "dropped%s",
                          bus.Name().c_str(), clients, (bus.rxFrames - statusBefore_[2 * b]) / seconds,
                          (bus.txFrames - statusBefore_[2 * b + 1]) / seconds,
                          static_cast<unsigned long long>(bus.lost), static_cast<unsigned long long>(bus.txLost),
                          drops.empty() ? " 0" : drops.c_str());
        }
        std::string shown = line;
        if (shown.size() > 79) shown = shown.substr(0, 76) + "...";  // a wrapped line would spoil the redraw
        text += (b ? "\n" : "") + shown + "\033[K";
        statusBefore_[2 * b] = bus.rxFrames;
        statusBefore_[2 * b + 1] = bus.txFrames;
    }
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    statusDrawn_ = buses_.size();
    lastStatus_ = now;
    nextStatus_ = now + kStatusEvery;
}

void Server::ClearStatus() {
    if (statusDrawn_ == 0) return;
    std::string text = "\r";
    if (statusDrawn_ > 1) text += "\033[" + std::to_string(statusDrawn_ - 1) + "A";
    std::fputs((text + "\033[J").c_str(), stderr);
    std::fflush(stderr);
    statusDrawn_ = 0;
}

std::vector<std::string> Server::Summary() const {
    std::vector<std::string> lines;
    for (size_t b = 0; b < buses_.size(); ++b) {
        const BusPort &bus = *buses_[b];
        const Tally &tally = tallies_[b];
        std::string line = "serve: " + bus.Name() + ": " + std::to_string(bus.rxFrames) + " frames from the logger, " +
                           std::to_string(bus.txFrames) + " to it, " + std::to_string(bus.lost) + " lost; " +
                           std::to_string(tally.clients) + (tally.clients == 1 ? " client, " : " clients, ") +
                           std::to_string(tally.dropped) + " frames dropped";
        if (!tally.droppers.empty()) line += " (" + tally.droppers + ")";
        if (bus.txLost != 0) line += "; " + std::to_string(bus.txLost) + " frames queued to send lost";
        if (bus.goneCount != 0) {
            line += "; logger gone " + std::to_string(bus.goneCount) + (bus.goneCount == 1 ? " time" : " times");
            if (tally.goneDropped != 0)
                line += ", " + std::to_string(tally.goneDropped) + " frames sent meanwhile dropped";
        }
        lines.push_back(line);
    }
    if (refusals_ != 0) lines.push_back("serve: " + std::to_string(refusals_) + " clients refused");
    for (const auto &clock : clocks_) {
        for (const BusPort *bus : buses_) {
            if (bus->FirstSlot() != clock.first) continue;
            lines.push_back("serve: " + bus->Name().substr(0, bus->Name().find('-')) + " clock " +
                            clock.second->QualityText());
            break;
        }
    }
    return lines;
}

}  // namespace kelpo::serve
