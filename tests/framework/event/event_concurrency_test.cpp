// Events created on many threads, their handles copied and dropped across threads.

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "framework/event/event_test_util.h"

namespace {

using event_test::as;
using event_test::CountedPayload;

// Sixteen threads create, encode and drop events at the same time, to show that request ids stay
// unique and that no event leaks. Each thread also takes brief handles on one shared event and
// passes its own events through a deque, so the last handle is often dropped by another thread.
// The totals are compared only after the joins.
TEST(EventConcurrencyTest, CreateCopyAndReleaseAcrossThreads) {
    constexpr int kThreads = 16;
    constexpr int kPerThread = 500;
    const int liveBefore = CountedPayload::live.load();
    kiv::EventPtr shared = kiv::createReqEvent(9105, "shared", "", "");

    std::mutex handoffMutex;
    std::deque<kiv::EventPtr> handoff;  // made on one thread, dropped on another
    std::mutex idsMutex;
    std::set<std::string> requestIds;

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                kiv::EventPtr event = kiv::createReqEvent(9105, "t" + std::to_string(t), "", "");
                as<CountedPayload>(event).sendCount = i;
                const std::string requestId = as<kiv::EVReq>(event).requestId;
                kiv::EventPtr copyOfShared = shared;  // reference traffic on one event
                event->encode();
                {
                    std::lock_guard<std::mutex> guard(idsMutex);
                    requestIds.insert(requestId);
                }
                std::lock_guard<std::mutex> guard(handoffMutex);
                handoff.push_back(std::move(event));
                // At most 8 events stay behind; the one popped may come from any thread.
                if (handoff.size() > 8) handoff.pop_front();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    EXPECT_EQ(requestIds.size(), static_cast<size_t>(kThreads * kPerThread));
    // Every copy ended with its loop round, so only this handle remains.
    EXPECT_EQ(shared->getRef(), 1);
    handoff.clear();
    // The live count can match only after both the deque and this handle let go.
    shared = kiv::EventPtr();
    EXPECT_EQ(CountedPayload::live.load(), liveBefore);
}

}  // namespace
