/*
 * Counts failed and still running logins in three tables, by user, session and host, and refuses a
 * login once a table it consults has reached the limit for its key. admit checks and begins the
 * entries under one hold of the mutex; the Attempt it returns carries the caller and the time to
 * finish, which ends those same entries. Which tables were begun is not recorded: admit and finish
 * each work it out from the caller, so their conditions must stay alike.
 */
#include "engine/account/login_limit.h"

#include <algorithm>
#include <utility>

namespace algo {

namespace {

// A table this small is not swept: it costs nothing to keep.
constexpr size_t kSweepFloor = 64;

}  // namespace

template <typename Key>
bool LoginLimit::Table<Key>::isLocked(const Key& key, int64_t nowMs) const {
    // find, not operator[]: asking about an unknown key must add no entry.
    const auto found = entries.find(key);
    if (found == entries.end()) return false;
    const Entry& entry = found->second;
    // Old times may still lie in the deque, so they are left out of the count here. With failures
    // at 0, 10000 and 20000 ms and two logins under way, 3 + 2 locks the key; at 60000 the first
    // is no longer fresh and 2 + 2 admits.
    const auto fresh = std::count_if(entry.failures.begin(), entry.failures.end(),
                                     [nowMs](int64_t failureMs) { return isFresh(failureMs, nowMs); });
    return static_cast<size_t>(fresh) + entry.underWay >= kMaxFailures;
}

template <typename Key>
void LoginLimit::Table<Key>::begin(const Key& key) {
    ++entries[key].underWay;
}

template <typename Key>
void LoginLimit::Table<Key>::end(const Key& key, Ending ending, int64_t nowMs) {
    const auto found = entries.find(key);
    if (found == entries.end()) return;
    Entry& entry = found->second;
    // The count is unsigned: going below zero would wrap to a huge number and lock the key.
    if (entry.underWay > 0) --entry.underWay;
    if (ending == Ending::succeededAndCleared) entry.failures.clear();
    if (ending == Ending::failed) {
        entry.failures.push_back(nowMs);
        while (entry.failures.size() > kMaxFailures) entry.failures.pop_front();
    }
    if (entry.failures.empty() && entry.underWay == 0) {
        // The entry reference dies with the erase, so nothing may use it after this. The other
        // branch sweeps at 64 entries or more: after a sweep that left 100 the next comes at 200,
        // after one that left 10 at 64.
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

bool LoginLimit::isLockedWithMutexHeld(const Caller& caller, int64_t nowMs) const {
    // The host is looked up for named users too, although countsHost lets only callers without a
    // user id add to it.
    if (!caller.userId.empty() && users.isLocked(caller.userId, nowMs)) return true;
    if (!caller.host.empty() && hosts.isLocked(caller.host, nowMs)) return true;
    return caller.session && sessions.isLocked(*caller.session, nowMs);
}

bool LoginLimit::isLocked(const Caller& caller, int64_t nowMs) const {
    std::lock_guard<std::mutex> guard(mutex);
    return isLockedWithMutexHeld(caller, nowMs);
}

LoginLimit::Attempt LoginLimit::admit(const Caller& caller, int64_t nowMs) {
    std::lock_guard<std::mutex> guard(mutex);
    if (isLockedWithMutexHeld(caller, nowMs)) return Attempt(nullptr, caller, nowMs);
    if (!caller.userId.empty()) users.begin(caller.userId);
    if (caller.session) sessions.begin(*caller.session);
    if (countsHost(caller)) hosts.begin(caller.host);
    return Attempt(this, caller, nowMs);
}

void LoginLimit::finish(const Caller& caller, bool success, int64_t nowMs) {
    std::lock_guard<std::mutex> guard(mutex);
    // Only the user's table forgets its failures on a success; session and host keep theirs.
    const Ending own = success ? Ending::succeededAndCleared : Ending::failed;
    const Ending other = success ? Ending::succeeded : Ending::failed;
    if (!caller.userId.empty()) users.end(caller.userId, own, nowMs);
    if (caller.session) sessions.end(*caller.session, other, nowMs);
    if (countsHost(caller)) hosts.end(caller.host, other, nowMs);
}

LoginLimit::Attempt::Attempt(LoginLimit* limit, Caller caller, int64_t nowMs)
    : limit_(limit), caller_(std::move(caller)), nowMs_(nowMs) {}

LoginLimit::Attempt::Attempt(Attempt&& other) noexcept
    : limit_(other.limit_), caller_(std::move(other.caller_)), nowMs_(other.nowMs_), success_(other.success_) {
    // Without this both destructors would finish the same login, taking two off the counts.
    other.limit_ = nullptr;
}

LoginLimit::Attempt& LoginLimit::Attempt::operator=(Attempt&& other) noexcept {
    if (this == &other) return *this;
    finish();
    limit_ = other.limit_;
    caller_ = std::move(other.caller_);
    nowMs_ = other.nowMs_;
    success_ = other.success_;
    other.limit_ = nullptr;
    return *this;
}

void LoginLimit::Attempt::finish() noexcept {
    if (limit_ == nullptr) return;
    LoginLimit* limit = limit_;
    // Cleared before the call, so a second finish does nothing even if this one throws.
    limit_ = nullptr;
    try {
        limit->finish(caller_, success_, nowMs_);
    } catch (...) {
        // Only the mutex or a table's erase could raise; the entry then stays under way, which
        // errs on the side of refusing.
    }
}

size_t LoginLimit::userEntries() const {
    std::lock_guard<std::mutex> guard(mutex);
    return users.entries.size();
}

size_t LoginLimit::sessionEntries() const {
    std::lock_guard<std::mutex> guard(mutex);
    return sessions.entries.size();
}

size_t LoginLimit::hostEntries() const {
    std::lock_guard<std::mutex> guard(mutex);
    return hosts.entries.size();
}

}  // namespace algo
