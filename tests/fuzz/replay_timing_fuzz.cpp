// replay_timing_fuzz.cpp - replay's gap arithmetic for any two stamps the log reader
// accepts and any cap: the gap is the stamps' difference in microseconds, computed
// here in 128 bits, bounded by 0, the cap and the longest gap; the due time moves on
// by the gap but never beyond the longest gap past now. UBSan sees any overflow.
//
// Input: two stamps (seconds below 10^18, microseconds), a cap, a due time, a now.
#include "formats/replay_timing.h"
#include "fuzz_check.h"

using kelpo::LogLine;

namespace {

int64_t Signed64(FuzzInput &in) {
    uint64_t high = in.Long(), low = in.Long();
    return (int64_t)(high << 32 | low);
}

LogLine Stamp(FuzzInput &in) {
    LogLine line;
    line.seconds = (int64_t)((uint64_t)Signed64(in) % 1000000000000000000ULL);
    line.microseconds = in.Long() % 1000000;
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput in(data, size);
    LogLine from = Stamp(in), to = Stamp(in);
    int64_t cap = Signed64(in);

    __int128 difference =
        ((__int128)to.seconds - from.seconds) * 1000000 + ((__int128)to.microseconds - from.microseconds);
    __int128 bound = cap < 0 ? 0 : cap;
    if (bound > kelpo::kLongestGapUs) bound = kelpo::kLongestGapUs;
    __int128 want = difference < 0 ? 0 : difference > bound ? bound : difference;
    int64_t gap = kelpo::GapMicroseconds(from, to, cap);
    FUZZ_CHECK(gap == (int64_t)want, "gap %lld, want %lld", (long long)gap, (long long)want);

    using Clock = std::chrono::steady_clock;
    // Time points within a century of the epoch of the steady clock, either side.
    const int64_t century = 100LL * 365 * 24 * 3600 * 1000000000LL;
    Clock::time_point now(std::chrono::nanoseconds(Signed64(in) % century));
    Clock::time_point due(std::chrono::nanoseconds(Signed64(in) % century));
    int64_t gapUs = Signed64(in) % (kelpo::kLongestGapUs * 2);
    Clock::time_point next = kelpo::NextDue(due, gapUs, now);
    __int128 latestNs = (__int128)now.time_since_epoch().count() + (__int128)kelpo::kLongestGapUs * 1000;
    __int128 wantNs = (__int128)due.time_since_epoch().count() + (__int128)(gapUs < 0 ? 0 : gapUs) * 1000;
    if (due.time_since_epoch().count() >= latestNs) wantNs = latestNs;
    if (wantNs > latestNs) wantNs = latestNs;
    FUZZ_CHECK((__int128)next.time_since_epoch().count() == wantNs, "next due %lld ns, want %lld ns",
               (long long)next.time_since_epoch().count(), (long long)wantNs);
    return 0;
}
