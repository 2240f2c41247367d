// pcapng_writer.cpp - section header, interface description and enhanced packet
// blocks, in the host's byte order as the format allows.
#include "formats/pcapng_writer.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace kelpo {

namespace {

constexpr uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr uint32_t kInterfaceDescription = 1;
constexpr uint32_t kEnhancedPacket = 6;
constexpr uint32_t kInterfaceStatistics = 5;
constexpr uint16_t kOptionComment = 1;
constexpr uint16_t kOptionStartTime = 2;  // isb_starttime
constexpr uint16_t kOptionEndTime = 3;    // isb_endtime
// An option's length field has 16 bits.
constexpr size_t kLongestComment = 0xFFFC;
constexpr uint16_t kLinkTypeSocketCan = 227;
constexpr size_t kCanFrameBytes = 16;

class Block {
public:
    template <typename T>
    void Put(T value) {
        const auto *bytes = reinterpret_cast<const uint8_t *>(&value);
        body_.insert(body_.end(), bytes, bytes + sizeof value);
    }
    void PutBytes(const void *data, size_t length) {
        const auto *bytes = static_cast<const uint8_t *>(data);
        body_.insert(body_.end(), bytes, bytes + length);
        while (body_.size() % 4 != 0) body_.push_back(0);
    }
    void PutOption(uint16_t code, const void *data, uint16_t length) {
        Put(code);
        Put(length);
        PutBytes(data, length);
    }
    void PutComment(const std::string &comment) {
        PutOption(kOptionComment, comment.data(), static_cast<uint16_t>(std::min(comment.size(), kLongestComment)));
    }
    // A stamp as the blocks hold it: the high 32 bits first.
    void PutStamp(int64_t stampUs) {
        const uint64_t stamp = stampUs < 0 ? 0 : static_cast<uint64_t>(stampUs);
        Put<uint32_t>(static_cast<uint32_t>(stamp >> 32));
        Put<uint32_t>(static_cast<uint32_t>(stamp));
    }
    void PutStampOption(uint16_t code, int64_t stampUs) {
        Put(code);
        Put<uint16_t>(8);
        PutStamp(stampUs);
    }
    void AppendTo(std::string &out, uint32_t type) const {
        const uint32_t total = static_cast<uint32_t>(body_.size() + 12);
        out.append(reinterpret_cast<const char *>(&type), 4);
        out.append(reinterpret_cast<const char *>(&total), 4);
        out.append(reinterpret_cast<const char *>(body_.data()), body_.size());
        out.append(reinterpret_cast<const char *>(&total), 4);
    }

private:
    std::vector<uint8_t> body_;
};

}  // namespace

void SocketCanBytes(const Frame &frame, uint8_t out[16]) {
    std::memset(out, 0, kCanFrameBytes);
    uint32_t id = frame.identifier | (frame.extended ? 0x80000000u : 0) | (frame.remote ? 0x40000000u : 0);
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(id >> (24 - 8 * i));
    out[4] = frame.DataBytes();
    if (frame.length > 8) out[7] = frame.length;
    if (!frame.remote) std::memcpy(out + 8, frame.data, out[4]);
}

std::string PcapngHeader() {
    return PcapngHeader({"can1", "can2"});
}

std::string PcapngHeader(const std::vector<std::string> &interfaces) {
    std::string out;
    Block section;
    section.Put<uint32_t>(0x1A2B3C4D);  // byte-order magic
    section.Put<uint16_t>(1);
    section.Put<uint16_t>(0);
    section.Put<int64_t>(-1);  // section length not given
    const char application[] = "kelpo dump";
    section.PutOption(4, application, sizeof application - 1);  // shb_userappl
    section.Put<uint32_t>(0);                                   // end of options
    section.AppendTo(out, kSectionHeader);
    for (const std::string &name : interfaces) {
        Block interface;
        interface.Put<uint16_t>(kLinkTypeSocketCan);
        interface.Put<uint16_t>(0);
        interface.Put<uint32_t>(kCanFrameBytes);                                  // snap length
        interface.PutOption(2, name.data(), static_cast<uint16_t>(name.size()));  // if_name
        const uint8_t microseconds = 6;
        interface.PutOption(9, &microseconds, 1);  // if_tsresol
        interface.Put<uint32_t>(0);
        interface.AppendTo(out, kInterfaceDescription);
    }
    return out;
}

std::string PcapngPacket(uint8_t port, const Frame &frame, int64_t stampUs) {
    return PcapngInterfacePacket(port == 2 ? 1 : 0, frame, stampUs);  // can1 first, can2 second
}

std::string PcapngInterfacePacket(uint32_t interfaceIndex, const Frame &frame, int64_t stampUs,
                                  const std::string &comment) {
    uint8_t bytes[kCanFrameBytes];
    SocketCanBytes(frame, bytes);
    Block packet;
    packet.Put<uint32_t>(interfaceIndex);
    packet.PutStamp(stampUs);
    packet.Put<uint32_t>(kCanFrameBytes);
    packet.Put<uint32_t>(kCanFrameBytes);
    packet.PutBytes(bytes, kCanFrameBytes);
    if (!comment.empty()) {
        packet.PutComment(comment);
        packet.Put<uint32_t>(0);  // end of options
    }
    std::string out;
    packet.AppendTo(out, kEnhancedPacket);
    return out;
}

std::string PcapngInterfaceStatistics(uint32_t interfaceIndex, int64_t stampUs, int64_t startUs, int64_t endUs,
                                      const std::string &comment) {
    Block statistics;
    statistics.Put<uint32_t>(interfaceIndex);
    statistics.PutStamp(stampUs);
    statistics.PutComment(comment);
    statistics.PutStampOption(kOptionStartTime, startUs);
    statistics.PutStampOption(kOptionEndTime, endUs);
    statistics.Put<uint32_t>(0);  // end of options
    std::string out;
    statistics.AppendTo(out, kInterfaceStatistics);
    return out;
}

}  // namespace kelpo
