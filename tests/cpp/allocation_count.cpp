// allocation_count.cpp - the program's operator new and delete, counting the allocations
// of a thread that an AllocationCount watches.
#include "allocation_count.h"

#include <cstdlib>
#include <new>

namespace {
thread_local bool counting = false;
thread_local int counted = 0;
}  // namespace

AllocationCount::AllocationCount() {
    counted = 0;
    counting = true;
}
AllocationCount::~AllocationCount() {
    counting = false;
}
int AllocationCount::Stop() {
    counting = false;
    return counted;
}

void *operator new(std::size_t size) {
    if (counting) counted++;
    if (void *p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept {
    std::free(p);
}
void operator delete(void *p, std::size_t) noexcept {
    std::free(p);
}
