// allocation_count.h - counts the allocations through operator new that one thread makes
// while an AllocationCount of it lives (allocation_count.cpp replaces operator new).
#pragma once

class AllocationCount {
public:
    AllocationCount();
    ~AllocationCount();
    AllocationCount(const AllocationCount &) = delete;
    AllocationCount &operator=(const AllocationCount &) = delete;
    // Stops counting; the allocations counted.
    int Stop();
};
