// socketcand_text_fuzz.cpp - a client's byte stream into the server's message splitter
// and command reader: the splitter hands out whole messages of at most the protocol's
// length and never loses its place, every command read has values in range, a refused
// one has a reason, and every frame the server would write reads back the same.
//
// Input: the stream, fed in two parts cut at the first byte's value.
#include <string>

#include "formats/socketcand_text.h"
#include "fuzz_check.h"

using namespace kelpo;
using namespace kelpo::serve;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const size_t cut = data[0] < size ? data[0] : size - 1;
    const std::string stream(reinterpret_cast<const char *>(data) + 1, size - 1);
    MessageSplitter splitter;
    std::string message;
    size_t taken = 0;
    for (const std::string &part : {stream.substr(0, cut), stream.substr(cut)}) {
        splitter.Feed(part.data(), part.size());
        for (MessageSplitter::Next next; (next = splitter.Take(message)) != MessageSplitter::Next::NeedMore;) {
            if (next == MessageSplitter::Next::TooLong) return 0;
            if (next != MessageSplitter::Next::Message) continue;
            taken += message.size();
            FUZZ_CHECK(message.size() <= kMaxMessage && message.front() == '<' && message.back() == '>',
                       "message of %zu bytes", message.size());
            Command command;
            std::string why;
            if (!ParseCommand(message, command, why)) {
                FUZZ_CHECK(!why.empty(), "refused without a reason");
                continue;
            }
            const Frame &f = command.frame;
            FUZZ_CHECK(f.identifier <= (f.extended ? 0x1FFFFFFFu : 0x7FFu) && f.length <= 8,
                       "frame out of range in '%s'", message.c_str());
            if (command.verb == Verb::Add) FUZZ_CHECK(command.intervalUs > 0, "cyclic send without interval");
            if (command.verb == Verb::Open) FUZZ_CHECK(command.bus.size() <= kMaxBusName, "long bus name");
            if (command.verb != Verb::Send && command.verb != Verb::SendRtr) continue;
            std::string out;
            AppendFrameMessage(out, f, 1703500000123456);
            Frame back;
            int64_t stamp = 0;
            FUZZ_CHECK(ParseFrameMessage(out, back, stamp) && back == f && stamp == 1703500000123456,
                       "'%s' does not read back", out.c_str());
        }
    }
    FUZZ_CHECK(taken + splitter.Buffered() <= stream.size(), "the splitter made up bytes");
    return 0;
}
