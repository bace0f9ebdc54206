#pragma once
// The limit on failed logins of one account service: kMaxFailures failures within kWindowMs, of
// one user or from one session, and the next login of that user or from that session is refused
// without its password being checked, until the oldest of those failures is kWindowMs old.
//
//   algo::LoginLimit limit;
//   const algo::LoginLimit::Caller caller{"u1", sessionUid};   // session: std::nullopt
//   if (!limit.admit(caller, nowMs)) return refuse(120);
//   const bool wrong = !checkPassword();
//   limit.finish(caller, wrong, nowMs);
//
// Who is counted: a user only when the account keeper holds it (the caller passes an empty user
// for an unknown name), so made-up names grow no table; a session unless it is a platform
// service's, which relays the logins of many users (its caller has no session). A success clears
// the user's count, not the session's.
//
// An admitted login counts as a failure until it finishes, so logins checked at the same time on
// several threads cannot pass the limit together; every admit must be followed by one finish
// with the same caller. Each entry keeps at most kMaxFailures times, and a table drops its entries
// with no failure in the window and no login under way whenever it has doubled since its last
// sweep, so both stay bounded by the users held and the sessions failing within a window.
//
// Times are the resource clock's epoch milliseconds; a clock that goes back only lengthens a
// lock. Threads: every operation takes the limit's own mutex; any thread.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace algo {

class LoginLimit {
  public:
    static constexpr size_t kMaxFailures = 5;
    static constexpr int64_t kWindowMs = 60 * 1000;

    struct Caller {
        std::string userId;               // empty: not counted per user
        std::optional<uint32_t> session;  // the session's uid; none: not counted per session
    };

    // false while the user or the session holds kMaxFailures failures younger than kWindowMs
    // (logins under way included); true and the login under way until finish.
    bool admit(const Caller& caller, int64_t nowMs);
    // Ends an admitted login: a failure is counted for the user and the session; a success
    // clears the user's failures.
    void finish(const Caller& caller, bool failed, int64_t nowMs);
    // Whether admit would refuse now.
    bool isLocked(const Caller& caller, int64_t nowMs) const;

    // ---- for tests ----
    size_t userEntries() const;
    size_t sessionEntries() const;

  private:
    struct Entry {
        std::deque<int64_t> failures;  // oldest first, at most kMaxFailures
        uint32_t underWay = 0;         // admitted logins not finished
    };

    // A table of entries by key, swept whenever it has doubled since the last sweep.
    template <typename Key>
    struct Table {
        std::unordered_map<Key, Entry> entries;
        size_t sizeAfterSweep = 0;

        bool isLocked(const Key& key, int64_t nowMs) const;
        void begin(const Key& key);
        void end(const Key& key, bool failed, bool clearFailures, int64_t nowMs);
        void sweep(int64_t nowMs);
    };

    static bool isFresh(int64_t failureMs, int64_t nowMs) { return nowMs - failureMs < kWindowMs; }
    bool isLockedUnlocked(const Caller& caller, int64_t nowMs) const;  // under mutex

    mutable std::mutex mutex;
    Table<std::string> users;  // mutex
    Table<uint32_t> sessions;  // mutex
};

}  // namespace algo
