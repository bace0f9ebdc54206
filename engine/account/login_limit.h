#pragma once
// The limit on failed logins of one account service: kMaxFailures failures within kWindowMs, of
// one user, from one session or, for names the keeper does not hold, from one peer host, and
// the next login of that user, from that session or from that host is refused without its
// password being checked, until the oldest of those failures is kWindowMs old.
//
//   algo::LoginLimit limit;
//   const algo::LoginLimit::Caller caller{"u1", sessionUid, peerHost};   // session: std::nullopt
//   algo::LoginLimit::Attempt attempt = limit.admit(caller, nowMs);
//   if (!attempt.admitted()) return refuse(120);
//   if (checkPassword()) attempt.succeeded();    // else, or on an exception: counted a failure
//
// Who is counted: a user only when the account keeper holds it (the caller passes an empty user
// for an unknown name), so made-up names grow no table; a session unless it is a platform
// service's, which relays the logins of many users (its caller has no session); a host only for
// the failures of unknown names, so reconnecting does not reset a probe of names, while a host
// locked so refuses every login from it. A success clears the user's count only.
//
// An admitted login counts as a failure until it finishes, so logins checked at the same time on
// several threads cannot pass the limit together. The Attempt finishes it when it goes: as a
// failure unless succeeded() was called, so no path of the caller can leave it under way. Each
// entry keeps at most kMaxFailures times, and a table drops its entries with no failure in the
// window and no login under way whenever it has doubled since its last sweep, so the tables stay
// bounded by the users held and the sessions and hosts failing within a window.
//
// Times are the resource clock's epoch milliseconds; a clock that goes back only lengthens a
// lock. Threads: every operation takes the limit's own mutex; any thread. An Attempt belongs to
// the thread that handles its login; the limit must outlive it.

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
        std::string host = {};            // the session's peer host; empty: not counted per host
    };

    // One admitted login, or a refusal. Move-only; finishing twice does nothing.
    class [[nodiscard]] Attempt {
      public:
        Attempt(Attempt&& other) noexcept;
        // Finishes this attempt, then takes the other's.
        Attempt& operator=(Attempt&& other) noexcept;
        Attempt(const Attempt&) = delete;
        ~Attempt() { finish(); }

        bool admitted() const noexcept { return limit_ != nullptr; }
        // The login succeeded; without this the attempt ends as a failure.
        void succeeded() noexcept { success_ = true; }

      private:
        friend class LoginLimit;
        Attempt(LoginLimit* limit, Caller caller, int64_t nowMs);
        void finish() noexcept;

        LoginLimit* limit_;  // nullptr: refused or finished
        Caller caller_;
        int64_t nowMs_;
        bool success_ = false;
    };

    // Refused (not admitted) while the user, the session or the host holds kMaxFailures failures
    // younger than kWindowMs (logins under way included); else the login under way until the
    // attempt goes.
    Attempt admit(const Caller& caller, int64_t nowMs);
    // Whether admit would refuse now.
    bool isLocked(const Caller& caller, int64_t nowMs) const;

    // ---- for tests ----
    size_t userEntries() const;
    size_t sessionEntries() const;
    size_t hostEntries() const;

  private:
    enum class Ending {
        failed,               // one more failure
        succeeded,            // the failures stay
        succeededAndCleared,  // the failures go (a user's own success)
    };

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
        void end(const Key& key, Ending ending, int64_t nowMs);
        void sweep(int64_t nowMs);
    };

    static bool isFresh(int64_t failureMs, int64_t nowMs) { return nowMs - failureMs < kWindowMs; }
    // Whether the host's failures count for this caller: only names the keeper does not hold.
    static bool countsHost(const Caller& caller) { return !caller.host.empty() && caller.userId.empty(); }
    bool isLockedWithMutexHeld(const Caller& caller, int64_t nowMs) const;
    void finish(const Caller& caller, bool success, int64_t nowMs);

    mutable std::mutex mutex;
    Table<std::string> users;  // mutex
    Table<uint32_t> sessions;  // mutex
    Table<std::string> hosts;  // mutex
};

}  // namespace algo
