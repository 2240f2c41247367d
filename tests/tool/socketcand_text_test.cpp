// socketcand_text_test.cpp - the socketcand messages: cutting a stream into them,
// reading every command with its limits, and the exact text of what the server sends.
#include <gtest/gtest.h>

#include "formats/network_address.h"
#include "formats/socketcand_text.h"

using namespace kelpo;
using namespace kelpo::serve;

TEST(SocketcandText, SplitsAStreamCutAnywhere) {
    const std::string stream = " < open a >\n<echo>< send 1 0 >  x < rawmode >";
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        MessageSplitter splitter;
        std::vector<std::string> got;
        std::string message;
        int garbage = 0;
        for (const std::string &part : {stream.substr(0, cut), stream.substr(cut)}) {
            splitter.Feed(part.data(), part.size());
            for (MessageSplitter::Next next; (next = splitter.Take(message)) != MessageSplitter::Next::NeedMore;) {
                if (next == MessageSplitter::Next::Message) got.push_back(message);
                garbage += next == MessageSplitter::Next::Garbage;
            }
        }
        EXPECT_EQ(got, (std::vector<std::string>{"< open a >", "<echo>", "< send 1 0 >", "< rawmode >"})) << cut;
        EXPECT_EQ(garbage, 1) << cut;
    }
}

TEST(SocketcandText, AnOverlongMessageIsToldApart) {
    MessageSplitter splitter;
    std::string message(kMaxMessage - 1, 'a');
    message[0] = '<';
    splitter.Feed(message.data(), message.size());
    EXPECT_EQ(splitter.Take(message), MessageSplitter::Next::NeedMore);
    splitter.Feed("a", 1);
    EXPECT_EQ(splitter.Take(message), MessageSplitter::Next::TooLong);
}

TEST(SocketcandText, ReadsCommands) {
    struct Case {
        const char *text;
        Verb verb;
        uint32_t id;
        bool extended;
        uint8_t length;
        uint64_t intervalUs;
    };
    const Case cases[] = {
        {"< send 123 2 de AD >", Verb::Send, 0x123, false, 2, 0},
        {"< send 00000123 0 >", Verb::Send, 0x123, true, 0, 0},  // 8 digits: extended
        {"< send 800 1 1 >", Verb::Send, 0x800, true, 1, 0},     // above 7FF: extended
        {"< sendrtr 1F334455 8 >", Verb::SendRtr, 0x1F334455, true, 8, 0},
        {"< add 1 500 7E0 1 02 >", Verb::Add, 0x7E0, false, 1, 1000500},
        {"< update 7E0 0 >", Verb::Update, 0x7E0, false, 0, 0},
        {"< delete 7E0 >", Verb::Delete, 0x7E0, false, 0, 0},
        {"< subscribe 0 100000 18FEF101 >", Verb::Subscribe, 0x18FEF101, true, 0, 100000},
        {"< unsubscribe 42 >", Verb::Unsubscribe, 0x42, false, 0, 0},
    };
    for (const Case &c : cases) {
        Command command;
        std::string why;
        ASSERT_TRUE(ParseCommand(c.text, command, why)) << c.text << ": " << why;
        EXPECT_EQ(command.verb, c.verb) << c.text;
        EXPECT_EQ(command.frame.identifier, c.id) << c.text;
        EXPECT_EQ(command.frame.extended, c.extended) << c.text;
        EXPECT_EQ(command.frame.length, c.length) << c.text;
        EXPECT_EQ(command.intervalUs, c.intervalUs) << c.text;
    }
    Command command;
    std::string why;
    ASSERT_TRUE(ParseCommand("< send 1 2 de AD >", command, why));
    EXPECT_EQ(command.frame.data[0], 0xDE);
    EXPECT_EQ(command.frame.data[1], 0xAD);
    ASSERT_TRUE(ParseCommand("< statistics 250 >", command, why));
    EXPECT_EQ(command.statisticsMs, 250u);
    ASSERT_TRUE(ParseCommand("< can0 B 500000 1 2 3 4 5 6 7 >", command, why));
    EXPECT_EQ(command.verb, Verb::BusSettings);
}

TEST(SocketcandText, RefusesBadCommandsWithAReason) {
    for (const char *text : {"<>",
                             "< >",
                             "< bogus >",
                             "< send >",
                             "< send 123 >",
                             "< send 123 9 >",
                             "< sendrtr EC 9 >",
                             "< send 123 1 >",
                             "< send 123 1 1 2 >",
                             "< send 123 1 100 >",
                             "< send 20000000 0 >",
                             "< send 123456789 0 >",
                             "< send 12G 0 >",
                             "< sendrtr 1 1 00 >",
                             "< add 0 0 1 0 >",
                             "< add 1 1 >",
                             "< open 12345678901234567 >",
                             "< open >",
                             "< echo x >",
                             "< statistics -1 >",
                             "< send < 1 0 >",
                             "< subscribe 0 1 >"}) {
        Command command;
        std::string why;
        EXPECT_FALSE(ParseCommand(text, command, why)) << text;
        EXPECT_FALSE(why.empty()) << text;
    }
}

TEST(SocketcandText, WritesWhatClientsParse) {
    Frame frame;
    frame.identifier = 0x123;
    frame.length = 4;
    const uint8_t data[] = {0x11, 0x22, 0x33, 0x44};
    std::copy(data, data + 4, frame.data);
    std::string out;
    AppendFrameMessage(out, frame, 1703500000123456);
    EXPECT_EQ(out, "< frame 123 1703500000.123456 11223344 >");
    frame.extended = true;
    frame.length = 0;
    out.clear();
    AppendFrameMessage(out, frame, 5);
    EXPECT_EQ(out, "< frame 00000123 0.000005  >");  // the empty data field stays
    Frame back;
    int64_t stamp = 0;
    ASSERT_TRUE(ParseFrameMessage(out, back, stamp));
    EXPECT_EQ(back, frame);
    EXPECT_EQ(stamp, 5);
    frame.remote = true;
    frame.length = 3;
    out.clear();
    AppendFrameMessage(out, frame, 1000000);
    EXPECT_EQ(out, "< rtr 00000123 1.000000 3 >");
    out.clear();
    AppendErrorMessage(out, "a <b> c");
    EXPECT_EQ(out, "< error a  b  c >");
}

TEST(NetworkAddress, ListenRemoteAndAllowed) {
    net::Endpoint at;
    std::string why, host;
    ASSERT_TRUE(ParseListen("0.0.0.0:1234", at, why));
    EXPECT_EQ(at.address, 0u);
    EXPECT_EQ(at.port, 1234);
    ASSERT_TRUE(ParseListen(":0", at, why));
    EXPECT_EQ(at.address, kLoopback);
    EXPECT_EQ(net::FormatEndpoint(at), "127.0.0.1:0");
    for (const char *bad : {"localhost:1", "1.2.3:4", "1.2.3.4:65536", "256.1.1.1", "1.2.3.4:x"}) {
        EXPECT_FALSE(ParseListen(bad, at, why)) << bad;
    }
    uint16_t port = 0;
    ASSERT_TRUE(ParseRemote("logger-host", host, port, why));
    EXPECT_EQ(host, "logger-host");
    EXPECT_EQ(port, kDefaultPort);
    EXPECT_FALSE(ParseRemote(":5", host, port, why));
    Network network;
    ASSERT_TRUE(ParseNetwork("192.168.1.0/24", network, why));
    EXPECT_TRUE(Allowed({network}, 0xC0A80107));
    EXPECT_FALSE(Allowed({network}, 0xC0A80207));
    EXPECT_TRUE(Allowed({}, 0x01020304));
    ASSERT_TRUE(ParseNetwork("0.0.0.0/0", network, why));
    EXPECT_TRUE(Allowed({network}, 0xFFFFFFFF));
    EXPECT_FALSE(ParseNetwork("10.0.0.1/8", network, why));
    EXPECT_FALSE(ParseNetwork("10.0.0.0/33", network, why));
}
