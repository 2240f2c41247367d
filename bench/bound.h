// bound.h - reporting a benchmark as the ratio of its measured time per item to the
// bound it must stay under (1.0 or less is within the bound).
#pragma once

#include <benchmark/benchmark.h>

inline void ReportAgainstBound(benchmark::State &state, double itemsPerIteration, double boundNsPerItem) {
    state.SetItemsProcessed((int64_t)(state.iterations() * itemsPerIteration));
    state.counters["bound_ns"] = boundNsPerItem;
    // Inverted rate of (items x bound / 1e9) per second: ns per item divided by the bound.
    state.counters["ratio"] =
        benchmark::Counter(itemsPerIteration * boundNsPerItem / 1e9,
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
