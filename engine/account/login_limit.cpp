#include "engine/account/login_limit.h"

#include <algorithm>

namespace algo {

namespace {

// A table this small is not swept: it costs nothing to keep.
constexpr size_t kSweepFloor = 64;

}  // namespace

template <typename Key>
bool LoginLimit::Table<Key>::isLocked(const Key& key, int64_t nowMs) const {
    const auto found = entries.find(key);
    if (found == entries.end()) return false;
    const Entry& entry = found->second;
    const auto fresh = std::count_if(entry.failures.begin(), entry.failures.end(),
                                     [nowMs](int64_t failureMs) { return isFresh(failureMs, nowMs); });
    return static_cast<size_t>(fresh) + entry.underWay >= kMaxFailures;
}

template <typename Key>
void LoginLimit::Table<Key>::begin(const Key& key) {
    ++entries[key].underWay;
}

template <typename Key>
void LoginLimit::Table<Key>::end(const Key& key, bool failed, bool clearFailures, int64_t nowMs) {
    const auto found = entries.find(key);
    if (found == entries.end()) return;
    Entry& entry = found->second;
    if (entry.underWay > 0) --entry.underWay;
    if (clearFailures) entry.failures.clear();
    if (failed) {
        entry.failures.push_back(nowMs);
        while (entry.failures.size() > kMaxFailures) entry.failures.pop_front();
    }
    if (entry.failures.empty() && entry.underWay == 0) {
        entries.erase(found);
    } else if (entries.size() >= std::max(kSweepFloor, 2 * sizeAfterSweep)) {
        sweep(nowMs);
    }
}

template <typename Key>
void LoginLimit::Table<Key>::sweep(int64_t nowMs) {
    for (auto entry = entries.begin(); entry != entries.end();) {
        const Entry& kept = entry->second;
        const bool stale = kept.underWay == 0 && (kept.failures.empty() || !isFresh(kept.failures.back(), nowMs));
        entry = stale ? entries.erase(entry) : std::next(entry);
    }
    sizeAfterSweep = entries.size();
}

bool LoginLimit::isLockedUnlocked(const Caller& caller, int64_t nowMs) const {
    if (!caller.userId.empty() && users.isLocked(caller.userId, nowMs)) return true;
    return caller.session && sessions.isLocked(*caller.session, nowMs);
}

bool LoginLimit::isLocked(const Caller& caller, int64_t nowMs) const {
    std::lock_guard<std::mutex> guard(mutex);
    return isLockedUnlocked(caller, nowMs);
}

bool LoginLimit::admit(const Caller& caller, int64_t nowMs) {
    std::lock_guard<std::mutex> guard(mutex);
    if (isLockedUnlocked(caller, nowMs)) return false;
    if (!caller.userId.empty()) users.begin(caller.userId);
    if (caller.session) sessions.begin(*caller.session);
    return true;
}

void LoginLimit::finish(const Caller& caller, bool failed, int64_t nowMs) {
    std::lock_guard<std::mutex> guard(mutex);
    if (!caller.userId.empty()) users.end(caller.userId, failed, !failed, nowMs);
    if (caller.session) sessions.end(*caller.session, failed, false, nowMs);
}

size_t LoginLimit::userEntries() const {
    std::lock_guard<std::mutex> guard(mutex);
    return users.entries.size();
}

size_t LoginLimit::sessionEntries() const {
    std::lock_guard<std::mutex> guard(mutex);
    return sessions.entries.size();
}

}  // namespace algo
