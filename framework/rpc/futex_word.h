#pragma once
// Sleeping on and waking a 32-bit word of an atomic: the calls and their replies wait here
// without a mutex (a monitor's state, a parked network thread's resume count).

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <ctime>

namespace kiv {

// Sleeps while the word holds `expected` (returns at once when it does not), until a wake-up,
// a signal or, when given, the time-out.
inline void futexWait(std::atomic<int>& word, int expected, const timespec* timeout = nullptr) {
    ::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}

inline void futexWaitMs(std::atomic<int>& word, int expected, int ms) {
    const timespec timeout{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    futexWait(word, expected, &timeout);
}

inline void futexWakeOne(std::atomic<int>& word) {
    ::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace kiv
