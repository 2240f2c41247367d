// server_loopback_test.cpp - kelpo serve's server in this process against the simulator
// build, with clients over loopback sockets: frames fanned out to every client of a
// bus, senders that meet the full transmit buffer taking turns, a client that vanishes
// while it waits for room. Its threads (the receiver, the room waits, the network
// thread and the library's) run under the sanitizers here.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "formats/socketcand_text.h"
#include "quorix_kelpo.h"
#include "serve/bus_port.h"
#include "serve/server.h"
#include "tests/support/sim_loggers.h"

namespace {

using namespace kelpo;
using namespace kelpo::serve;

constexpr const char *kBus1 = "12345678-1";
constexpr const char *kBus2 = "12345678-2";

// A blocking client that reads the server's messages one at a time.
class Client {
public:
    explicit Client(uint16_t port) {
        std::string why;
        socket_ = net::Connect("127.0.0.1", port, why);
        EXPECT_NE(net::kNoSocket, socket_) << why;
        EXPECT_EQ("< hi >", Next());
    }
    ~Client() { Close(); }
    void Close() {
        net::Close(socket_);
        socket_ = net::kNoSocket;
    }

    void Write(const std::string &text) {
        for (size_t done = 0; done < text.size();) {
            net::Io result;
            std::string why;
            done += net::Send(socket_, text.data() + done, text.size() - done, result, why);
            ASSERT_EQ(net::Io::Done, result) << why;
        }
    }
    // The next message; empty when none came in 10 s or the connection ended.
    std::string Next() {
        std::string message;
        for (;;) {
            switch (input_.Take(message)) {
            case MessageSplitter::Next::Message: return message;
            case MessageSplitter::Next::NeedMore: break;
            default: return "garbage";
            }
            if (!net::WaitReadable(socket_, 10000)) return "";
            char chunk[65536];
            net::Io result;
            std::string why;
            const size_t n = net::Receive(socket_, chunk, sizeof chunk, result, why);
            if (result != net::Io::Done) return "";
            input_.Feed(chunk, n);
        }
    }
    void OpenRaw(const char *bus) {
        Write(std::string("< open ") + bus + " >");
        EXPECT_EQ("< ok >", Next());
        Write("< rawmode >");
        EXPECT_EQ("< ok >", Next());
    }
    // The next count frames (other messages are skipped), as identifier and sequence.
    std::vector<std::pair<uint32_t, uint32_t>> Frames(size_t count) {
        std::vector<std::pair<uint32_t, uint32_t>> frames;
        while (frames.size() < count) {
            const std::string message = Next();
            if (message.empty()) break;
            Frame frame;
            int64_t stamp;
            if (!ParseFrameMessage(message, frame, stamp)) continue;
            const uint32_t sequence = frame.data[0] | frame.data[1] << 8 | frame.data[2] << 16 | frame.data[3] << 24;
            frames.emplace_back(frame.identifier, sequence);
        }
        return frames;
    }

private:
    net::SocketId socket_ = net::kNoSocket;
    MessageSplitter input_;
};

// count frames of one identifier, numbered from 0, as one write of send messages.
std::string Sends(uint32_t identifier, uint32_t count) {
    std::string text;
    char message[64];
    for (uint32_t i = 0; i < count; i++) {
        std::snprintf(message, sizeof message, "< send %03X 4 %02X %02X %02X %02X >", identifier, i & 0xFF,
                      (i >> 8) & 0xFF, (i >> 16) & 0xFF, i >> 24);
        text += message;
    }
    return text;
}

// The simulated logger 12345678 (its ports wired to each other) served on a free
// loopback port, the server running on a thread of its own.
class Served : public ::testing::Test {
protected:
    void SetUp() override {
        api_.WaitCANRxMsg = KELPO_WaitCANRxMsg;
        api_.GetCANRxMsg = KELPO_GetCANRxMsg;
        api_.SetCANTxMsg = KELPO_SetCANTxMsg;
        api_.WaitCANTxRoom = KELPO_WaitCANTxRoom;
        api_.GetCANRxLostCount = KELPO_GetCANRxLostCount;
        api_.GetCANTxLostCount = KELPO_GetCANTxLostCount;
        api_.CANTimeToDateTime = KELPO_CANTimeToDateTime;
        bus1_ = std::make_unique<BusPort>(api_, loggers_.slot(), 1, kBus1, waker_);
        bus2_ = std::make_unique<BusPort>(api_, loggers_.slot(), 2, kBus2, waker_);
        bus1_->Pair(bus2_.get());
        // A logger that went is reopened once the test has plugged it back.
        bus1_->SetReturn({[this](uint16_t gone, uint16_t &slot) {
                              std::unique_lock<std::mutex> lock(returnLock_);
                              returnWake_.wait(lock, [this] { return replugged_ || cancelled_; });
                              if (cancelled_) return false;
                              KELPO_CloseDevice(gone);
                              return KELPO_ScanDevice() == RC_OK &&
                                     KELPO_OpenDevice(&slot, 0x0C41, 0x12345678) == RC_OK;
                          },
                          [this] {
                              {
                                  std::lock_guard<std::mutex> lock(returnLock_);
                                  cancelled_ = true;
                              }
                              returnWake_.notify_all();
                          }});
        ServeOptions options;
        options.listen = {kLoopback, 0};
        options.quiet = true;
        server_ = std::make_unique<Server>(api_, options, std::vector<BusPort *>{bus1_.get(), bus2_.get()}, waker_);
        port_ = server_->Listen().port;
        bus1_->Start();
        bus2_->Start();
        running_ = std::thread([this] { server_->Run(); });
    }
    void TearDown() override {
        server_->Stop();
        running_.join();
        server_->Shutdown(std::chrono::milliseconds(100));
        bus1_->StopFetching();
        bus2_->StopFetching();
        KELPO_CloseDevice(bus1_->Slot());
        bus1_->Join();
        bus2_->Join();
    }

    support::SimLoggers loggers_{1, 0x12345678};
    KelpoApi api_;
    net::Waker waker_;
    std::unique_ptr<BusPort> bus1_, bus2_;
    std::unique_ptr<Server> server_;
    std::thread running_;
    uint16_t port_ = 0;
    std::mutex returnLock_;
    std::condition_variable returnWake_;
    bool replugged_ = false, cancelled_ = false;
};

// Two senders each write far more than the transmit buffer holds while the logger's
// writes are held back, so that both meet the full buffer. Every client of the logger's
// other port gets every frame, each sender's in order; a client of the senders' bus
// sees both, each sender sees the other's and not its own; and the senders take turns,
// not one sender's whole stream first.
TEST_F(Served, FramesReachEveryClientAndHeldSendersTakeTurns) {
    const uint32_t count = 2000;  // small enough to wait in the sockets' buffers
    Client receiverA(port_), receiverB(port_), watcher(port_), senderA(port_), senderB(port_);
    receiverA.OpenRaw(kBus2);
    receiverB.OpenRaw(kBus2);
    watcher.OpenRaw(kBus1);
    senderA.OpenRaw(kBus1);
    senderB.OpenRaw(kBus1);
    std::vector<std::pair<uint32_t, uint32_t>> gotA, gotB, seen, echoA, echoB;
    std::thread readA([&] { gotA = receiverA.Frames(2 * count); });
    std::thread readB([&] { gotB = receiverB.Frames(2 * count); });
    std::thread readW([&] { seen = watcher.Frames(2 * count); });
    std::thread readEchoA([&] { echoA = senderA.Frames(count); });
    std::thread readEchoB([&] { echoB = senderB.Frames(count); });
    ASSERT_EQ(0, KELPOSIM_StallWrites(loggers_.device(), 1));
    senderA.Write(Sends(0x1A0, count));
    senderB.Write(Sends(0x1B0, count));
    // Long enough for the server to read both senders' first messages, even under a
    // sanitizer, and well within the second a frame may be held.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(0, KELPOSIM_StallWrites(loggers_.device(), 0));
    for (std::thread *t : {&readA, &readB, &readW, &readEchoA, &readEchoB}) t->join();

    for (const auto *got : {&gotA, &gotB, &seen}) {
        ASSERT_EQ(2 * count, got->size());
        std::map<uint32_t, uint32_t> next;
        for (const auto &frame : *got) {
            ASSERT_TRUE(frame.first == 0x1A0 || frame.first == 0x1B0) << std::hex << frame.first;
            ASSERT_EQ(next[frame.first]++, frame.second) << "from " << std::hex << frame.first;
        }
    }
    ASSERT_EQ(count, echoA.size());
    ASSERT_EQ(count, echoB.size());
    EXPECT_TRUE(std::all_of(echoA.begin(), echoA.end(), [](const auto &f) { return f.first == 0x1B0; }));
    EXPECT_TRUE(std::all_of(echoB.begin(), echoB.end(), [](const auto &f) { return f.first == 0x1A0; }));

    // Runs of one sender's frames with the other's on both sides. Once both hold frames
    // for want of room they alternate frame by frame, so most runs are one frame long;
    // a sender that kept the room it found would run for a writer's turn (60) or more.
    std::vector<size_t> runs;
    size_t run = 1;
    bool bounded = false;
    for (size_t i = 1; i < gotA.size(); i++) {
        if (gotA[i].first == gotA[i - 1].first) {
            run++;
            continue;
        }
        if (bounded) runs.push_back(run);
        bounded = true;
        run = 1;
    }
    ASSERT_GT(runs.size(), 10u) << "the senders never took turns";
    std::nth_element(runs.begin(), runs.begin() + runs.size() / 2, runs.end());
    EXPECT_LE(runs[runs.size() / 2], 4u) << "median run of one sender's frames, of " << runs.size();
}

// A sender that writes more than the buffer holds and vanishes without reading: the
// server forgets it (it waited in the bus's line) and serves the next sender.
TEST_F(Served, ASenderThatVanishesWhileHoldingIsForgotten) {
    Client receiver(port_);
    receiver.OpenRaw(kBus2);
    {
        Client gone(port_);
        gone.OpenRaw(kBus1);
        gone.Write(Sends(0x1C0, 2000));
    }
    Client next(port_);
    next.OpenRaw(kBus1);
    next.Write(Sends(0x1D0, 10));
    uint32_t from1D0 = 0;
    for (size_t n = 0; n < 2010 && from1D0 < 10; n++) {
        std::vector<std::pair<uint32_t, uint32_t>> frames = receiver.Frames(1);
        ASSERT_EQ(1u, frames.size()) << "after " << from1D0 << " frames of the second sender";
        if (frames[0].first == 0x1D0) {
            EXPECT_EQ(from1D0++, frames[0].second);
        }
    }
    EXPECT_EQ(10u, from1D0);
}

// The logger goes while clients of both buses are connected: each is told once, a frame
// sent meanwhile is dropped (the sender told, the bus's other client shown nothing);
// plugged back, the logger is reopened and frames flow both ways again.
TEST_F(Served, ALoggerThatGoesIsToldAndTakenBack) {
    Client receiver(port_), watcher(port_), sender(port_);
    receiver.OpenRaw(kBus2);
    watcher.OpenRaw(kBus1);
    sender.OpenRaw(kBus1);
    ASSERT_EQ(0, KELPOSIM_Unplug(loggers_.device()));
    auto nextError = [](Client &client) {
        for (std::string message = client.Next(); !message.empty(); message = client.Next()) {
            if (message.compare(0, 8, "< error ") == 0) return message;
        }
        return std::string();
    };
    EXPECT_EQ("< error bus 12345678-2: logger 12345678 gone >", nextError(receiver));
    EXPECT_EQ("< error bus 12345678-1: logger 12345678 gone >", nextError(watcher));
    EXPECT_EQ("< error bus 12345678-1: logger 12345678 gone >", nextError(sender));
    sender.Write(Sends(0x1E0, 3) + "< echo >");
    EXPECT_EQ("< error dropped 3 frames sent while the logger was gone >", nextError(sender));
    EXPECT_EQ("< echo >", sender.Next());
    // The simulator takes the same serial number back as a new device.
    const int32_t device = KELPOSIM_Plug(0x0C41, 0x12345678);
    ASSERT_GE(device, 0);
    {
        std::lock_guard<std::mutex> lock(returnLock_);
        replugged_ = true;
    }
    returnWake_.notify_all();
    EXPECT_EQ("< error bus 12345678-2: logger 12345678 back >", nextError(receiver));
    EXPECT_EQ("< error bus 12345678-1: logger 12345678 back >", nextError(watcher));
    sender.Write(Sends(0x1F0, 5));
    for (Client *client : {&receiver, &watcher}) {
        uint32_t seen = 0;
        for (int n = 0; n < 500 && seen < 5; ++n) {
            const std::vector<std::pair<uint32_t, uint32_t>> frames = client->Frames(1);
            ASSERT_EQ(1u, frames.size()) << "after " << seen << " frames sent after the return";
            EXPECT_NE(0x1E0u, frames[0].first) << "a frame sent while the logger was gone";
            if (frames[0].first == 0x1F0 && frames[0].second == seen) ++seen;
        }
        EXPECT_EQ(5u, seen);
    }
}

// A report write that fails loses the frames it carried: the bus's clients are told how
// many, and the bus counts them.
TEST_F(Served, FramesLostOnTheWayToTheLoggerAreTold) {
    Client watcher(port_), sender(port_);
    watcher.OpenRaw(kBus1);
    sender.OpenRaw(kBus1);
    // Held back, then failed: the report the writer holds is lost.
    ASSERT_EQ(0, KELPOSIM_StallWrites(loggers_.device(), 1));
    ASSERT_EQ(0, KELPOSIM_FailWriteCompletions(loggers_.device(), 1));
    sender.Write(Sends(0x1A5, 10) + "< echo >");
    for (std::string message = sender.Next(); message != "< echo >" && !message.empty(); message = sender.Next()) {
    }
    ASSERT_EQ(0, KELPOSIM_StallWrites(loggers_.device(), 0));
    std::string told;
    for (std::string message = watcher.Next(); !message.empty(); message = watcher.Next()) {
        if (message.compare(0, 8, "< error ") == 0) {
            told = message;
            break;
        }
    }
    // The frames of the report that failed (those the writer had taken when it was held).
    uint32_t lost = 0;
    ASSERT_EQ(RC_OK, KELPO_GetCANTxLostCount(loggers_.slot(), 1, &lost));
    ASSERT_GT(lost, 0u);
    EXPECT_EQ("< error lost " + std::to_string(lost) + " frames queued to send: the logger never got them >", told);
    server_->Stop();
    running_.join();
    EXPECT_EQ(lost, bus1_->txLost);
    running_ = std::thread([] {});  // TearDown joins it
}

}  // namespace
