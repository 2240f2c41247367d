// pcapng_writer.h - received frames in Wireshark's pcapng format: SocketCAN's link
// type, one interface a port (can1, can2; with several loggers one a logger and port),
// time stamps in microseconds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "formats/frame_text.h"

namespace kelpo {

// The bytes a capture starts with: the section header and both interfaces.
std::string PcapngHeader();
// The same with these interfaces, numbered from 0 in this order.
std::string PcapngHeader(const std::vector<std::string> &interfaces);

// The block of one frame heard on port 1 or 2 at stampUs microseconds since 1970.
std::string PcapngPacket(uint8_t port, const Frame &frame, int64_t stampUs);
// The same on the interface numbered interfaceIndex, with a comment (opt_comment)
// unless it is empty.
std::string PcapngInterfacePacket(uint32_t interfaceIndex, const Frame &frame, int64_t stampUs,
                                  const std::string &comment = "");

// An interface statistics block of the interface at stampUs, for the time from
// startUs to endUs (isb_starttime, isb_endtime), with a comment: a capture marks a gap
// with it.
std::string PcapngInterfaceStatistics(uint32_t interfaceIndex, int64_t stampUs, int64_t startUs, int64_t endUs,
                                      const std::string &comment);

// The 16 bytes of SocketCAN's can_frame as the link type carries them: identifier
// and flags (extended 0x80000000, remote 0x40000000) big-endian, data length, two
// reserved bytes, the length code above 8 (len8_dlc), eight data bytes.
void SocketCanBytes(const Frame &frame, uint8_t out[16]);

}  // namespace kelpo
