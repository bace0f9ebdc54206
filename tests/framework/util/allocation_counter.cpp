/*
 * Replaces the global operator new and delete with malloc and free, and adds a thread's requests
 * to its own totals while an AllocationCounter has switched counting on for that thread.
 */
#include "framework/util/allocation_counter.h"

#include <cstdlib>
#include <new>

namespace {
thread_local bool counting = false;
thread_local uint64_t allocationCount = 0;
thread_local uint64_t allocatedBytes = 0;
}  // namespace

void* operator new(std::size_t size) {
    if (counting) {
        ++allocationCount;
        allocatedBytes += size;
    }
    // malloc(0) may return null, which would look like exhausted memory, so an empty request asks
    // for one byte.
    if (void* memory = std::malloc(size != 0 ? size : 1)) return memory;
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace kiv_test {

AllocationCounter::AllocationCounter() {
    allocationCount = allocatedBytes = 0;
    counting = true;
}
AllocationCounter::~AllocationCounter() { counting = false; }
uint64_t AllocationCounter::count() const { return allocationCount; }
uint64_t AllocationCounter::bytes() const { return allocatedBytes; }

}  // namespace kiv_test
