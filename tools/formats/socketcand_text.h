// socketcand_text.h - the socketcand protocol as text: cutting a client's byte stream
// into "< ... >" messages, reading the commands a client sends, and writing the
// messages the server sends. Pure code, shared by kelpo serve and the tool's client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "formats/frame_text.h"

namespace kelpo::serve {

// The longest message the protocol has (an ISO-TP PDU of 4095 bytes in hexadecimal
// with its command); a client whose message runs longer is cut off.
constexpr size_t kMaxMessage = 2 * 4095 + 100;
// A bus name in "< open BUS >" has at most this many characters.
constexpr size_t kMaxBusName = 16;

// Cuts a byte stream into messages. Bytes between messages that are not blanks are
// reported once per run as Garbage.
class MessageSplitter {
public:
    enum class Next { Message, NeedMore, Garbage, TooLong };

    void Feed(const char *data, size_t size);
    // The next whole message, from its '<' to its '>'.
    Next Take(std::string &message);
    size_t Buffered() const { return buffer_.size() - start_; }

private:
    std::string buffer_;
    size_t start_ = 0;
};

enum class Verb {
    Open,  // bus
    RawMode,
    BcmMode,
    ControlMode,
    Echo,
    Send,         // frame
    SendRtr,      // frame (remote)
    Add,          // intervalUs, frame
    Update,       // frame
    Delete,       // frame.identifier, frame.extended
    Subscribe,    // intervalUs, frame.identifier, frame.extended
    Unsubscribe,  // frame.identifier, frame.extended
    Statistics,   // statisticsMs
    Unsupported,  // a command of the protocol this server does not offer: word
    BusSettings,  // "< BUS B ... >" or "< BUS C ... >": a bus's bit timing or control mode
};

struct Command {
    Verb verb = Verb::Echo;
    std::string bus;
    std::string word;
    Frame frame;
    uint64_t intervalUs = 0;
    uint32_t statisticsMs = 0;
};

// Reads one message. False with the reason (for the client's error message) when it
// is not a command of the protocol or its arguments are out of range.
bool ParseCommand(const std::string &message, Command &command, std::string &why);

// "< frame 123 1703500000.123456 11223344 >", "< rtr 123 1703500000.123456 4 >":
// appended to out. Identifiers have 3 digits (standard) or 8 (extended).
void AppendFrameMessage(std::string &out, const Frame &frame, int64_t stampUs);
// "< error TEXT >", the text cleaned of '<' and '>'.
void AppendErrorMessage(std::string &out, const std::string &text);
// "< stat RBYTES RPACKETS TBYTES TPACKETS >".
void AppendStatMessage(std::string &out, uint64_t rxBytes, uint64_t rxFrames, uint64_t txBytes, uint64_t txFrames);

// Reads a received message as the tool's client sees it: a frame or remote frame
// (true), anything else false. stampUs is the message's time stamp.
bool ParseFrameMessage(const std::string &message, Frame &frame, int64_t &stampUs);

// The discovery beacon: host name, the server's URL and its buses.
std::string FormatBeacon(const std::string &host, const std::string &url, const std::string *buses, size_t count);

}  // namespace kelpo::serve
