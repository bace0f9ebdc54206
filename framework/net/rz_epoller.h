#pragma once
// An epoll set with its own array of event slots. Waits are level-triggered unless the caller
// adds EPOLLET to a registration.

#include <sys/epoll.h>

#include <cstdint>
#include <vector>

namespace kiv {

class RZ_Epoller {
  public:
    static constexpr int kMaxEvents = 1024;  // one wait reports at most this many events

    RZ_Epoller() = default;
    ~RZ_Epoller();
    RZ_Epoller(const RZ_Epoller&) = delete;
    RZ_Epoller& operator=(const RZ_Epoller&) = delete;

    // Opens the epoll descriptor (closing an earlier one); false when the system refuses.
    // Linux ignores the size hint.
    bool create(int sizeHint);
    void close();
    int getfd() const { return fd_; }

    // Register, change and remove a descriptor's interest; the system's result (0 or -1).
    int add(int fd, uint64_t data, uint32_t events) {
        return control(EPOLL_CTL_ADD, fd, data, events);
    }
    int mod(int fd, uint64_t data, uint32_t events) {
        return control(EPOLL_CTL_MOD, fd, data, events);
    }
    int del(int fd, uint64_t data, uint32_t events) {
        return control(EPOLL_CTL_DEL, fd, data, events);
    }

    // The number of ready events (0 on time-out, negative when the wait fails).
    int wait(int milliseconds);
    // The same wait into the caller's own slots, for a second thread waiting on this set.
    int waitInto(epoll_event* events, int capacity, int milliseconds) const;
    // The i-th event of the last wait.
    const epoll_event& get(int i) const { return events_[static_cast<size_t>(i)]; }

    static bool readable(const epoll_event& ev) { return (ev.events & EPOLLIN) != 0; }
    static bool writable(const epoll_event& ev) { return (ev.events & EPOLLOUT) != 0; }
    static bool errorOrHangUp(const epoll_event& ev) {
        return (ev.events & (EPOLLERR | EPOLLHUP)) != 0;
    }
    static uint64_t data(const epoll_event& ev) { return ev.data.u64; }
    static uint32_t dataLow(const epoll_event& ev) { return static_cast<uint32_t>(ev.data.u64); }
    static uint32_t dataHigh(const epoll_event& ev) {
        return static_cast<uint32_t>(ev.data.u64 >> 32);
    }

    // A wake-up source that sits in an epoll set: an eventfd registered edge-triggered for
    // readable, so every notify yields a fresh report and an idle notifier yields none. The
    // counter is never needed: the loop that sees the event drains its own queue, and reset
    // only keeps the counter from growing without bound.
    class Notifier {
      public:
        Notifier() = default;
        ~Notifier() { release(); }
        Notifier(const Notifier&) = delete;
        Notifier& operator=(const Notifier&) = delete;

        // Creates the eventfd (closing an earlier one) for this epoller; false when refused.
        bool init(RZ_Epoller* epoller);
        // Registers with the data word; the registration itself reports one wake-up.
        bool add(uint64_t data);
        // Makes the next wait report this notifier (callable from any thread).
        void notify();
        // Reads the counter back to 0; a notify after it reports again.
        void reset();
        // Removes the registration and closes the eventfd.
        void release();

        int getfd() const { return fd_; }
        uint64_t getData() const { return data_; }

      private:
        RZ_Epoller* epoller_ = nullptr;
        int fd_ = -1;
        uint64_t data_ = 0;
        bool added_ = false;
    };

  private:
    int control(int op, int fd, uint64_t data, uint32_t events);

    int fd_ = -1;
    std::vector<epoll_event> events_;
};

}  // namespace kiv
