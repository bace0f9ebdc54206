#pragma once
// Keeps one error that a peer can repeat at will from filling the disk: per key, the first
// occurrence is written at once; later ones are counted and written at most once per interval,
// as one line that stands for all occurrences since the previous line. Only so many keys are
// remembered; beyond that all further keys share one count.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace kiv {

class RepeatedLineLimiter {
  public:
    RepeatedLineLimiter(int64_t intervalMs, size_t maxKeys);

    // 0 when the line stays silent; otherwise how many occurrences the line now written stands
    // for (1 for the first one of a key). A clock that went back starts the interval anew.
    uint64_t admit(int64_t key, int64_t nowMs);

  private:
    struct Entry {
        int64_t lastLineMs = 0;
        uint64_t unwritten = 0;  // occurrences since the last line
    };

    Entry* find(int64_t key, bool& isNew);
    uint64_t admitRepeat(Entry& entry, int64_t nowMs);

    const int64_t intervalMs_;
    const size_t maxKeys_;
    std::mutex mutex_;
    std::unordered_map<int64_t, Entry> entries_;  // under mutex_
    Entry shared_;                                // keys beyond maxKeys_, under mutex_
    bool sharedUsed_ = false;
};

}  // namespace kiv
