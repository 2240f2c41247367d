// logger_host.h - what the device programs share: virtual KELPO loggers driven by the
// simulated logger's model, the line commands that steer them, and the loop that moves
// reports between each model and its kernel device. A Transport makes the devices:
// uhid (uhid_logger.cpp) or a USB HID gadget on dummy_hcd (gadget_logger.cpp).
//
// Line commands on stdin, each answered by one line on stdout, "ok ..." or
// "error <why>" (numbers in hexadecimal, records as hex text):
//   create VENDOR PRODUCT SERIALTEXT [USAGEPAGE]  -> ok ID NODE   (NODE: hidrawN, ready)
//   destroy ID                                    -> ok          (its node has gone)
//   receive ID PORT HEX      the logger receives these 24-byte records on PORT
//   stream ID PORT COUNT FIRST PERIODUS PERPACKET
//                            the logger receives the numbered frames FIRST.. (COUNT of
//                            them) on PORT from its bus, PERPACKET every PERIODUS
//                            microseconds, and forwards them as the device has room
//                            (what waits goes in one packet, up to 42 frames); PERIODUS 0:
//                            a packet of PERPACKET whenever the device has room
//   take ID PORT             -> ok HEX   the 16-byte records it sent on PORT since the last take
//   count ID PORT            -> ok N     takes them as take does, giving only how many
//   answer ID MODE VALUE     answer mode as LoggerModel::SetAnswerMode
//   wired ID 0|1             serial ID -> ok SERIAL       reports ID -> ok COUNT
//   stall ID 1|0             stop or resume reading the host's output reports
//   pace ID 1|0              received frames go to the host at the port's bus rate (the
//                            first BaudSP word as bits a second, worst-case stuffing;
//                            wired, both ports share one bus), the default; 0 lifts it
//                            for a test that needs a fast loop
//   counts ID                -> ok RECEIVED GAPS HANDED FULL   output reports received,
//                            gaps in the numbered frames they carried (per port), input
//                            reports handed to the device, and the kernel's warnings
//                            that the device's output queue was full (reports dropped
//                            on the way to this program; -1: the log cannot be read)
//   hidraw                   -> ok REPORTS READS MISSED   input reports hidraw was handed
//                            and reports read from it, all devices, since the guest's
//                            probes were set up, and reads the probe missed (the report
//                            probe misses some hits in interrupts: HANDED of counts is
//                            the exact number for a logger)
//   quit
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/logger_model.h"

namespace kelpohost {

using kelposim::Packet;

// The logger's report descriptor: the usage page, usage 1, 1024-byte input and output
// reports, no report IDs.
std::vector<uint8_t> LoggerDescriptor(uint16_t usagePage);

std::string ReadText(const std::string &path);

// Polls until the condition holds, every 2 ms for up to timeoutMs.
bool WaitUntil(int timeoutMs, const std::function<bool()> &condition);

enum { kReadFailed = -2, kReadNothing = -1, kReadOther = 0, kReadReport = 1 };

// The kernel side of one kind of virtual logger.
class Transport {
public:
    virtual ~Transport() = default;
    // Makes the device for logger id. On success fills fd (nonblocking, read for the
    // host's output reports and polled for room for input reports) and node (hidrawN, present in /dev) and
    // returns ""; else returns why it failed, with nothing left behind.
    virtual std::string Create(int id, uint16_t vendor, uint16_t product, const std::string &serialText,
                               uint16_t usagePage, int &fd, std::string &node) = 0;
    // Removes the device; returns once its hidraw node has gone. "" or why it failed.
    virtual std::string Destroy(int id) = 0;
    // Takes one event from a device's descriptor (nonblocking), on the drain thread:
    // kReadReport with the report (report ID 0 first) when it was an output report,
    // kReadOther for another event, kReadNothing when none is pending, kReadFailed.
    virtual int ReadOutput(int fd, std::vector<uint8_t> &report) = 0;
    // Hands one input report to the device: 1 taken, 0 no room now (wait for POLLOUT),
    // -1 failed.
    virtual int WriteInput(int id, const Packet &packet) = 0;
};

// Serves line commands on stdin until quit or end of input; every device is removed
// before it returns. Returns the exit status.
int RunLoggers(Transport &transport, const char *name);

}  // namespace kelpohost
