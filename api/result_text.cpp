// result_text.cpp - KELPO_GetResultText: a short English text for every result a
// function of the library can return, so that programs need no table of their own.
#include "quorix_kelpo.h"

namespace {

struct ResultText {
    int32_t result;
    const char *text;
};

const ResultText RESULT_TEXTS[] = {
    {RC_OK, "success"},
    {RC_LINK_BASE + LINK_BAD_SLOT, "bad slot index, or the logger cannot be opened"},
    {RC_LINK_BASE + LINK_IN_USE, "the logger is already open"},
    {RC_LINK_BASE + LINK_NO_DEVICE, "no listed logger with these IDs, or no free slot"},
    {RC_LINK_BASE + LINK_ENUM_FAILED, "the HID interfaces cannot be enumerated"},
    {RC_LINK_BASE + LINK_TOO_LONG, "packet longer than 1024 bytes"},
    {RC_LINK_BASE + LINK_WRITE_FAILED, "the last report write to the logger failed"},
    {RC_LINK_BASE + LINK_QUEUE_FULL, "the output queue of the slot is full"},
    {RC_LINK_BASE + LINK_TOO_MANY, "eight slots are already open"},
    {RC_LINK_BASE + LINK_NOT_OPEN, "the slot is not open"},
    {RC_LINK_BASE + LINK_DEVICE_GONE, "the logger has gone (unplugged, reset or powered off)"},
    {RC_TIMEOUT, "no answer from the logger within 2000 ms"},
    {RC_BAD_PORT, "bad port: neither 1 nor 2"},
    {RC_RX_EMPTY, "no received frame waiting"},
    {RC_TX_FULL, "transmit buffer of the port is full"},
};

}  // namespace

extern "C" KELPO_API const char *KELPO_GetResultText(int32_t result) {
    // The logger's status bytes; 4 is also the bare enumeration failure of a scan.
    if (result >= 1 && result <= 255) return "refused by the logger";
    for (const ResultText &entry : RESULT_TEXTS) {
        if (entry.result == result) return entry.text;
    }
    return "unknown result";
}
