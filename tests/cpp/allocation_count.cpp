// allocation_count.cpp - counts the allocations of a thread that an AllocationCount
// watches: through the sanitizers' allocation hooks in a sanitizer build (whose runtime
// owns operator new), else by replacing the program's operator new and delete.
#include "allocation_count.h"

#include <cstdlib>
#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KELPO_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KELPO_TEST_SANITIZED 1
#endif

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

#ifdef KELPO_TEST_SANITIZED
// From the sanitizers' allocator interface (sanitizer/allocator_interface.h, which not
// every compiler installs).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*allocated)(const volatile void *, size_t),
                                                         void (*released)(const volatile void *));

namespace {
void OnAllocation(const volatile void *, size_t) {
    if (counting) counted++;
}
void OnRelease(const volatile void *) {}
const int hooked = __sanitizer_install_malloc_and_free_hooks(OnAllocation, OnRelease);
}  // namespace
#else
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
#endif
