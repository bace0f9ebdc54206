#pragma once
// Counts the calling thread's operator new calls while an AllocationCounter lives (this test
// program replaces the global operator new).

#include <cstdint>

namespace kiv_test {

struct AllocationCounter {
    AllocationCounter();
    ~AllocationCounter();
    AllocationCounter(const AllocationCounter&) = delete;
    AllocationCounter& operator=(const AllocationCounter&) = delete;

    uint64_t count() const;
    uint64_t bytes() const;
};

}  // namespace kiv_test
