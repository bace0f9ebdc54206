// The hub's registrations and publishing on the caller's thread: which listeners an event
// reaches, the registration bookkeeping and its log lines, failing and terminated listeners,
// the remote frame, and the hub's lifecycle.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "framework/event/hub_test_util.h"
#include "framework/event/remote_async_event_builder.h"

namespace {

using namespace hub_test;
using kiv::EventLogTarget;

// The expected log lines below spell this id out as "9101", so a change here must be made in those
// texts too.
constexpr int32_t kId = 9101;

TEST(EventSubscriptionTest, EventsReachTagClientAndAnyTagListeners) {
    TestHub hub;
    struct Registration {
        const char* listener;
        const char* tag;
        int32_t clientId;
    };
    // A registration with a client id is filed under two keys: B with client 5 goes under T#5 and
    // T#0. That is why an event for T without a client also reaches B, E and F.
    const std::vector<Registration> registrations = {
        {"A", "T", 0}, {"B", "T", 5}, {"C", "", 0}, {"D", "U", 0},
        {"E", "T", 6}, {"F", "T", 5}, {"F", "", 0},  // F under T#5, T#0 and #0: still once
    };
    std::map<std::string, ListenerPtr> listeners;
    for (const Registration& r : registrations) {
        // The reference into the map creates an empty handle on first sight of a name. F's second
        // row then finds its listener and registers the same object again, which the "only once"
        // check depends on.
        ListenerPtr& listener = listeners[r.listener];
        if (!listener) listener = makeListener(r.listener);
        hub.subscribe(listener, kId, r.tag, r.clientId, "");
    }

    struct Case {
        const char* tag;
        uint32_t clientId;
        bool tagOnly;
        std::string reached;
    };
    // An event looks under its own tag and client, then under #0, the key for any tag. For (T, 5)
    // that is B and F from T#5 plus C and F from #0, hence BCF; A is only under T#0 and is passed
    // over.
    const Case cases[] = {
        {"T", 0, false, "ABCEF"},  // T#0 holds every client's T listener
        {"T", 5, false, "BCF"},    // (T, 0) listeners do not get a client's event
        {"T", 5, true, "ABCEF"},   // tagOnly: the client id is ignored
        {"T", 7, false, "CF"},    {"U", 0, false, "CDF"},
        {"X", 0, false, "CF"},    {"", 0, false, "CF"},  // #0 consulted once
    };
    for (const Case& c : cases) {
        // Listener counts run on from case to case, so each case compares with the counts taken
        // just before its event.
        std::map<std::string, size_t> before;
        for (auto& [name, listener] : listeners) before[name] = listener->count();
        hub.sendEvent(makeEvent(c.tag, c.clientId), false, c.tagOnly, "");
        std::string reached;
        for (auto& [name, listener] : listeners) {
            const size_t received = listener->count() - before[name];
            EXPECT_LE(received, 1u) << name;
            if (received == 1) reached += name;
        }
        // The map is walked in name order, so the names reached come out sorted and can be
        // compared as one text.
        EXPECT_EQ(reached, c.reached)
            << "tag=" << c.tag << " client=" << c.clientId << " tagOnly=" << c.tagOnly;
    }
}

TEST(EventSubscriptionTest, RegistrationLinesAndRepeatedSubscription) {
    TestHub hub;
    ListenerPtr listener = makeListener("L");
    LogCapture capture;

    hub.subscribe(listener, kId, "T", 5, "res");
    EXPECT_EQ(messagesOf(capture.taken(), EventLogTarget::EventWarn),
              (std::vector<std::string>{
                  "subscribe|isRemote=0|key=9101@T#5|clientid=5|lisinf=L",
                  "subscribe_ex|isRemote=0|key=9101@T#0|clientid=5|lisinf=L|client_listeners=1"}));

    hub.subscribe(listener, kId, "T", 5, "res");
    const std::vector<std::string> repeat = messagesOf(capture.taken(), EventLogTarget::EventWarn);
    // Each of the two keys logs a repeat line followed by its usual subscribe line, which puts the
    // repeat lines at 0 and 2.
    ASSERT_EQ(repeat.size(), 4u);
    EXPECT_EQ(repeat[0], "event subscribe repeat!eventname=9101|tag=T#5|lisinfo=L");
    EXPECT_EQ(repeat[2], "event subscribe repeat!eventname=9101|tag=T#0|lisinfo=L");
    // The hook runs once per subscribe call, not once per key: two calls touched T#5 and T#0 twice
    // each and still give 2.
    EXPECT_EQ(hub.subscribeHooks, 2);  // the hook runs for repeats too

    hub.sendEvent(makeEvent("T", 5));
    EXPECT_EQ(listener->count(), 1u);

    hub.subscribe(makeListener("M"), kId, "", 0, "");
    EXPECT_EQ(messagesOf(capture.taken(), EventLogTarget::EventWarn).front(),
              "warn!!!subscribe empty tag!eventname=9101|tag=|clientid=0|lisinf=M");
}

// Keys come and go in a random order over many tags of every length and a few clients, so the
// key table grows, probes long runs and closes the gaps erasures leave; after each step every
// key reaches exactly the listeners a plain model holds for it.
TEST(EventSubscriptionTest, KeysComingAndGoingKeepEveryOtherKeysListeners) {
    TestHub hub;
    std::vector<ListenerPtr> listeners;
    for (int i = 0; i < 4; ++i) listeners.push_back(makeListener("L" + std::to_string(i)));
    std::vector<std::pair<std::string, uint32_t>> keys;
    for (int i = 0; i < 300; ++i) {
        // The number at the end makes each tag unique, and the letters vary its length. For i = 20
        // the tag is four times 'u' plus "20", so "uuuu20", with client 0.
        const std::string tag = std::string(1 + i % 17, static_cast<char>('a' + i % 26)) + std::to_string(i);
        keys.emplace_back(tag, static_cast<uint32_t>(i % 3 == 0 ? 7 : 0));
    }
    // A pair not seen before reads as false, which is also the right starting state: not
    // registered.
    std::map<std::pair<size_t, size_t>, bool> model;  // (key, listener) -> registered
    // The fixed seed gives the same sequence on each run, so a failing step can be repeated.
    std::mt19937 random(20261219);
    // Since each tag goes with just one client and nothing is registered for the empty tag, an
    // event can only reach listeners of its own key. A failing ASSERT leaves this lambda, not the
    // test, so the later steps still run.
    auto check = [&] {
        for (size_t k = 0; k < keys.size(); ++k) {
            std::vector<size_t> before;
            for (const ListenerPtr& listener : listeners) before.push_back(listener->count());
            hub.sendEvent(makeEvent(keys[k].first, keys[k].second));
            for (size_t l = 0; l < listeners.size(); ++l) {
                const bool expected = model[{k, l}];
                ASSERT_EQ(listeners[l]->count() - before[l], expected ? 1u : 0u)
                    << keys[k].first << "#" << keys[k].second << " listener " << l;
            }
        }
    };
    for (int step = 0; step < 6; ++step) {
        for (int change = 0; change < 400; ++change) {
            const size_t k = random() % keys.size();
            const size_t l = random() % listeners.size();
            // Filling at first, then emptying, so whole runs of the table go.
            const bool add = step < 3 ? random() % 4 != 0 : random() % 4 == 0;
            bool& registered = model[{k, l}];
            // A draw that would change nothing is skipped, so each call below is a true insertion
            // or removal and never a repeat.
            if (add == registered) continue;
            if (add) {
                hub.subscribe(listeners[l], kId, keys[k].first, keys[k].second, "");
            } else {
                hub.unsubscribe(listeners[l], kId, keys[k].first, keys[k].second, "");
            }
            registered = add;
        }
        check();
    }
}

TEST(EventSubscriptionTest, UnsubscribeOfAClientRegistration) {
    TestHub hub;
    ListenerPtr both = makeListener("both");
    hub.subscribe(both, kId, "T", 3, "");
    hub.subscribe(both, kId, "T", 0, "");
    // Removing a client registration clears both of its keys. T#0 is one shared entry per
    // listener, so the direct subscription made just above goes with it.
    hub.unsubscribe(both, kId, "T", 3, "");  // removes T#3 and T#0, the direct one too
    hub.sendEvent(makeEvent("T", 0));
    EXPECT_EQ(both->count(), 0u);

    ListenerPtr twoClients = makeListener("two");
    hub.subscribe(twoClients, kId, "T", 1, "");
    hub.subscribe(twoClients, kId, "T", 2, "");
    hub.unsubscribe(twoClients, kId, "T", 1, "");
    // T#0 doesn't count how many clients stand behind an entry: removing client 1 takes the
    // listener out of it for client 2 as well. Only T#2 is left, which the next event finds.
    hub.sendEvent(makeEvent("T", 0));  // gone from T#0, although (T, 2) remains
    EXPECT_EQ(twoClients->count(), 0u);
    hub.sendEvent(makeEvent("T", 2));
    EXPECT_EQ(twoClients->count(), 1u);
    EXPECT_EQ(hub.unsubscribeHooks, 2);
}

TEST(EventSubscriptionTest, RemovingWhatIsNotRegisteredIsQuiet) {
    TestHub hub;
    ListenerPtr listener = makeListener("L");
    hub.subscribe(listener, kId, "T", 0, "");
    LogCapture capture;
    hub.unsubscribe(listener, kId + 1, "T", 0, "");              // unknown id
    hub.unsubscribe(listener, kId, "other", 0, "");              // unknown key
    hub.unsubscribe(kiv::IEventListenerPtr(), kId, "T", 0, "");  // null handle
    EXPECT_TRUE(capture.taken().empty());
    // The hook runs only when a registration was really removed, so three misses leave it at zero.
    EXPECT_EQ(hub.unsubscribeHooks, 0);
    hub.sendEvent(makeEvent("T"));
    EXPECT_EQ(listener->count(), 1u);
}

TEST(EventSubscriptionTest, BatchRegistersEveryItemUnderClientZero) {
    TestHub hub;
    ListenerPtr listener = makeListener("L");
    kiv::EVSubscribeBatReq request;
    for (const char* tag : {"A", "B"}) {
        kiv::EVSubscribe item;
        item.subscribeName = kId;
        item.subscribeTag = tag;
        item.clientId = 7;  // not read
        request.subs.push_back(item);
    }
    hub.subscribeBat(listener, request, "");
    // One hook call covers the whole batch, not one for each item.
    EXPECT_EQ(hub.subscribeBatHooks, 1);
    hub.sendEvent(makeEvent("A"));
    hub.sendEvent(makeEvent("B"));
    // This event looks under A#7 and #0. The batch filed its items under client 0 whatever their
    // clientId said, so neither key has a listener.
    hub.sendEvent(makeEvent("A", 7));  // no A#7 registration
    EXPECT_EQ(listener->count(), 2u);
}

TEST(EventSubscriptionTest, TerminatedAndThrowingListenersAreSkipped) {
    TestHub hub("res-x");
    ListenerPtr terminated = makeListener("gone");
    ListenerPtr throwing = makeListener("thrower");
    ListenerPtr healthy = makeListener("fine");
    terminated->setTerminated(true);
    throwing->throwOnEvent();
    for (const ListenerPtr& listener : {terminated, throwing, healthy}) {
        hub.subscribe(listener, kId, "T", 0, "");
    }
    LogCapture capture;
    kiv::EventPtr event = makeEvent("T");
    hub.sendEvent(event);
    EXPECT_EQ(terminated->count(), 0u);
    // The failing listener was called and counted the event before it threw. The exception stays
    // inside the publish, so the healthy one is still served.
    EXPECT_EQ(throwing->count(), 1u);
    EXPECT_EQ(healthy->count(), 1u);

    const auto lines = capture.taken();
    const std::string failure =
        "res = res-x|sendEvent| exception, reason = listener failed|event:" + event->toString();
    // The failure goes to the error category and to the event errors, while the skipped listener
    // is reported in the event errors only: one line here, two there.
    EXPECT_EQ(messagesOf(lines, EventLogTarget::ErrorCategory), std::vector<std::string>{failure});
    const std::vector<std::string> eventErrors = messagesOf(lines, EventLogTarget::EventError);
    ASSERT_EQ(eventErrors.size(), 2u);
    const std::string skipped =
        "res = res-xListener is terminate!|event," + event->toString() + "info|gone|buffer size:0";
    // The two lines are accepted in either order, so the test doesn't depend on the order in which
    // the hub walks its listeners.
    EXPECT_TRUE(eventErrors[0] == skipped || eventErrors[1] == skipped);
    EXPECT_TRUE(eventErrors[0] == failure || eventErrors[1] == failure);
}

TEST(EventSubscriptionTest, RemoteListenersGetOneFrameWithItsLength) {
    TestHub hub;
    ListenerPtr remote = makeListener("session", true);
    ListenerPtr local = makeListener("local");
    hub.subscribe(remote, kId, "T", 0, "");
    hub.subscribe(local, kId, "T", 0, "");
    kiv::EventPtr event = makeEvent("T");
    event->setSeqId("S_1");  // the frame carries the header as context

    // A local publish passes remote listeners by and leaves the send time at 0. Only the remote
    // publish below stamps it.
    hub.sendEvent(event);
    EXPECT_EQ(remote->count(), 0u);
    EXPECT_EQ(event->getSendTime(), 0);

    hub.sendRemoteEvent(event);
    EXPECT_EQ(local->count(), 1u);
    ASSERT_EQ(remote->frames().size(), 1u);
    const std::string frame = remote->frames()[0];
    EXPECT_NE(event->getSendTime(), 0);
    ASSERT_GE(frame.size(), 4u);
    const auto byte = [&](size_t i) {
        return static_cast<uint32_t>(static_cast<uint8_t>(frame[i]));
    };
    // The length comes first, highest byte first, and counts its own four bytes: a body of 30
    // bytes gives 34, written as 00 00 00 22.
    EXPECT_EQ(byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3), frame.size());
    // Building the frame has already encoded this event and so cleared its context flag. Without
    // switching it on again, the body made here would lack the context and differ from the frame.
    event->enableContext();
    const std::vector<char> body = event->encode();
    EXPECT_EQ(frame.substr(4), std::string(body.begin(), body.end()));
    EXPECT_EQ(static_cast<uint8_t>(frame[4]), 0x0D);  // tag 0 first: the context
}

// The remote pass is skipped while the hub holds no remote registration; each step below could
// leave that count too low, and then a remote listener still registered would be missed.
TEST(EventSubscriptionTest, RemotePassFollowsTheRemoteRegistrations) {
    TestHub hub;
    ListenerPtr local = makeListener("local");
    ListenerPtr r1 = makeListener("r1", true);
    ListenerPtr r2 = makeListener("r2", true);
    const std::vector<ListenerPtr> remotes = {r1, r2};
    hub.subscribe(local, kId, "T", 0, "");
    // Which remote listeners a remote publish of (tag, client) reaches, by frames received.
    auto reached = [&](const std::string& tag, uint32_t clientId) {
        std::vector<size_t> before;
        for (const ListenerPtr& r : remotes) before.push_back(r->frames().size());
        hub.sendRemoteEvent(makeEvent(tag, clientId));
        std::string names;
        // Names are added in the fixed order r1, r2, so two receivers always read "r1r2".
        for (size_t i = 0; i < remotes.size(); ++i) {
            if (remotes[i]->frames().size() > before[i]) names += remotes[i]->getName();
        }
        return names;
    };
    struct Step {
        std::function<void()> change;
        const char* tag;
        uint32_t clientId;
        std::string reached;
        // Tells whether a remote listener could match, not whether one is served: it stays true
        // for a terminated listener, and an any-tag registration counts for T too.
        bool remoteCandidate;  // hasListeners(kId, tag, true)
    };
    // The steps build on one another, so their order matters. In the sixth, r2 is removed from U,
    // where it never was, and r1 must still be reached there. After r2 is terminated it stays so,
    // which is why the step after clear() uses r1.
    const Step steps[] = {
        {[] {}, "T", 0, "", false},
        {[&] { hub.subscribe(r1, kId, "T", 0, ""); }, "T", 0, "r1", true},
        {[&] { hub.subscribe(r1, kId, "T", 0, ""); }, "T", 0, "r1", true},  // a repeat adds nothing
        {[&] { hub.subscribe(r1, kId, "U", 0, ""); }, "U", 0, "r1", true},
        {[&] { hub.unsubscribe(r1, kId, "T", 0, ""); }, "U", 0, "r1", false},
        {[&] { hub.unsubscribe(r2, kId, "U", 0, ""); }, "U", 0, "r1", false},  // not in the set
        {[&] { hub.unsubscribe(r1, kId, "U", 0, ""); }, "U", 0, "", false},
        {[&] { hub.subscribe(r2, kId, "T", 5, ""); }, "T", 5, "r2", true},  // under T#5 and T#0
        {[&] { hub.subscribe(r1, kId, "", 0, ""); }, "T", 5, "r1r2", true},
        {[&] { hub.unsubscribe(r2, kId, "T", 5, ""); }, "T", 5, "r1", true},
        {[&] { hub.unsubscribe(r1, kId, "", 0, ""); }, "T", 0, "", false},
        {[&] { hub.subscribe(r2, kId, "T", 0, ""); }, "T", 0, "r2", true},
        {[&] { r2->setTerminated(true); }, "T", 0, "", true},  // still registered: skipped, logged
        {[&] { hub.clear(); }, "T", 0, "", false},
        {[&] { hub.subscribe(r1, kId, "T", 0, ""); }, "T", 0, "r1", true},
    };
    int stepNo = 0;
    for (const Step& step : steps) {
        step.change();
        EXPECT_EQ(reached(step.tag, step.clientId), step.reached) << "step " << stepNo;
        // The question is asked for tag T in each step, whatever tag was published. So it is false
        // in steps 4 and 5 although r1 is still reached under U.
        EXPECT_EQ(hub.hasListeners(kId, "T", true), step.remoteCandidate) << "step " << stepNo;
        ++stepNo;
    }
    EXPECT_EQ(local->count(), 0u);  // never part of a remote pass
}

TEST(EventSubscriptionTest, TerminatedRemoteListenerIsStillLookedAt) {
    TestHub hub("res-r");
    ListenerPtr remote = makeListener("gone", true);
    hub.subscribe(remote, kId, "T", 0, "");
    // Setting the flag doesn't take the listener out of the hub. The remote pass still runs, makes
    // its frame and only then finds the listener closed, which leaves one error line.
    remote->setTerminated(true);
    LogCapture capture;
    hub.sendRemoteEvent(makeEvent("T"));
    const std::vector<std::string> errors = messagesOf(capture.taken(), EventLogTarget::EventError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("Listener is terminate!"), std::string::npos) << errors[0];
    EXPECT_EQ(errors[0].find("buffer size:0"), std::string::npos) << errors[0];  // a frame was made
}

TEST(EventSubscriptionTest, NullHandlesRaiseAndLeaveTheHubUsable) {
    TestHub hub;
    EXPECT_THROW(hub.subscribe(kiv::IEventListenerPtr(), kId, "T", 0, ""),
                 kiv::RZ_AutoPtrNull_Exception);
    EXPECT_THROW(hub.sendEvent(kiv::EventPtr()), kiv::RZ_AutoPtrNull_Exception);
    // The null event must raise even though this hub has no remote listener and could skip the
    // pass: the handle is used before that shortcut.
    EXPECT_THROW(hub.sendRemoteEvent(kiv::EventPtr()), kiv::RZ_AutoPtrNull_Exception);  // no remote
    // The empty tag takes a path of its own, with a warning line that names the listener, so a
    // null handle is tried there separately.
    EXPECT_THROW(hub.subscribe(kiv::IEventListenerPtr(), kId, "", 0, ""), kiv::RZ_AutoPtrNull_Exception);
    ListenerPtr listener = makeListener("L");
    // The same id and key are used as in the failed call, to show that it left nothing behind that
    // blocks a proper registration or a publish.
    hub.subscribe(listener, kId, "T", 0, "");
    hub.sendEvent(makeEvent("T"));
    EXPECT_EQ(listener->count(), 1u);
}

// The local answer follows every registration change, also for an id that shares its bit of
// the hub's filter with another id that keeps its listener, and a remote listener is no local one.
TEST(EventSubscriptionTest, LocalCandidatesFollowTheRegistrations) {
    TestHub hub;
    // Ids that differ by exactly the number of bits leave the same remainder and so land on the
    // same bit. This makes a collision certain instead of leaving it to chance.
    constexpr int32_t kSameBit = kId + static_cast<int32_t>(kiv::EventSubscription::kLocalIdBits);
    ListenerPtr local = makeListener("local");
    ListenerPtr other = makeListener("other");
    ListenerPtr remote = makeListener("remote", true);
    kiv::EVSubscribeBatReq batch;
    kiv::EVSubscribe item;
    item.subscribeName = kId;
    item.subscribeTag = "U";
    batch.subs.push_back(item);
    struct Step {
        const char* name;
        std::function<void()> change;
        bool idT, idU, sameBitT;  // hasListeners(id, tag, false)
    };
    // Each row works on what the rows before it left. After "local T" the shared bit is set, yet
    // the other id must still answer false; after "local T gone" the bit is still needed by that
    // other id, yet kId must answer false. The client registration answers for plain T because it
    // is filed under T#0 too.
    const Step steps[] = {
        {"none", [] {}, false, false, false},
        {"remote only", [&] { hub.subscribe(remote, kId, "T", 0, ""); }, false, false, false},
        {"local T", [&] { hub.subscribe(local, kId, "T", 0, ""); }, true, false, false},
        {"shared bit", [&] { hub.subscribe(other, kSameBit, "T", 0, ""); }, true, false, true},
        {"local T gone", [&] { hub.unsubscribe(local, kId, "T", 0, ""); }, false, false, true},
        {"batch U", [&] { hub.subscribeBat(local, batch, ""); }, false, true, true},
        {"any tag", [&] { hub.subscribe(local, kId, "", 0, ""); }, true, true, true},
        {"any tag gone", [&] { hub.unsubscribe(local, kId, "", 0, ""); }, false, true, true},
        {"client registration", [&] { hub.subscribe(other, kId, "T", 3, ""); }, true, true, true},
        {"cleared", [&] { hub.clear(); }, false, false, false},
        {"after clear", [&] { hub.subscribe(local, kSameBit, "T", 0, ""); }, false, false, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        EXPECT_EQ(hub.hasListeners(kId, "T", false), step.idT);
        EXPECT_EQ(hub.hasListeners(kId, "U", false), step.idU);
        EXPECT_EQ(hub.hasListeners(kSameBit, "T", false), step.sameBitT);
    }
}

TEST(EventSubscriptionTest, TerminateOnceClearDropsRegistrations) {
    TestHub hub;
    EXPECT_EQ(hub.getEventTimer(), nullptr);
    ListenerPtr listener = makeListener("L");
    hub.subscribe(listener, kId, "T", 4, "");
    // Called twice on purpose: the second call must pass quietly and leave the hub terminated.
    hub.terminate();
    hub.terminate();
    EXPECT_TRUE(hub.isTerminated());
    hub.sendEvent(makeEvent("T", 4));  // publishing ignores the hub's own flag
    EXPECT_EQ(listener->count(), 1u);

    hub.clear();
    EXPECT_EQ(hub.clearHooks, 1);
    // clear() drops the registrations but does not bring the hub back to life: the terminated flag
    // stays set.
    EXPECT_TRUE(hub.isTerminated());
    hub.sendEvent(makeEvent("T", 4));
    EXPECT_EQ(listener->count(), 1u);
    // The one reference left is this test's own handle. Client 4 had put the listener under two
    // keys, T#4 and T#0, so a handle kept by either would show here as a higher count.
    EXPECT_EQ(listener->getRef(), 1);  // the hub let its handles go
}

}  // namespace
