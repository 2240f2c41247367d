// format_codecs.h - the writer and the reader of each capture format, which
// MakeCaptureWriter and MakeCaptureReader choose between.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "formats/capture_format.h"
#include "formats/capture_reader.h"

namespace kelpo {

std::unique_ptr<CaptureWriter> MakeLogWriter(const std::vector<std::string> &interfaces);
std::unique_ptr<CaptureWriter> MakePcapngWriter(const std::vector<std::string> &interfaces);
std::unique_ptr<CaptureWriter> MakeAscWriter();
std::unique_ptr<CaptureWriter> MakeBlfWriter();
std::unique_ptr<CaptureWriter> MakeTrcWriter(const std::vector<std::string> &interfaces);

std::unique_ptr<CaptureReader> MakeLogReader(ByteSource &source);
std::unique_ptr<CaptureReader> MakeAscReader(ByteSource &source);
std::unique_ptr<CaptureReader> MakeBlfReader(ByteSource &source);
std::unique_ptr<CaptureReader> MakeTrcReader(ByteSource &source);

// "can<channel>": how the readers name a numbered channel, so that channels 1 and 2
// go to ports 1 and 2 as a candump log's can1 and can2 do.
std::string ChannelInterface(unsigned long long channel);

// Text helpers the text formats share.
// The fields of a line split at spaces and tabs.
void SplitFields(const std::string &line, std::vector<std::string> &fields);
// "12.345678" (digits, a dot, up to 9 digits; a leading '-' when negative allowed) as
// microseconds, rounded to the nearest; false for anything else or beyond ±10^12 s.
bool ParseDecimalMicros(const std::string &text, bool negativeAllowed, int64_t scaleToUs, int64_t &us);
// "SECONDS.MICROS" with six decimals and a leading minus where negative.
void AppendMicros(std::string &out, int64_t us);

}  // namespace kelpo
