/*
 * Answers a bar-timing request with a scripted notice and lets a test push bars at will, on top of
 * an event test servant that does the networking and the recording. A request reaches answer()
 * through the callback given to the servant at construction; the notice and the bars leave through
 * the servant's own server, addressed by event id and tag. The query methods keep no state of
 * their own but filter what the servant has recorded. The mutex covers the scripted notice, which
 * a test may replace while requests are being served.
 */
#include "support/strategy/bar_signal_standin.h"

#include "api/converters.h"
#include "framework/event/event_req_rsp.h"
#include "framework/event/framework_events.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"

namespace strategy_test {

namespace {

kiv::test::EventTestServant::Options options(BarSignalStandIn* self,
                                             std::function<kiv::EventPtr(const kiv::EventPtr&)> answer) {
    (void)self;
    kiv::test::EventTestServant::Options out;
    out.defaultUser = "bar-user";
    out.answer = std::move(answer);
    return out;
}

}  // namespace

// The callback captures this, so it relies on the member order: servant_ is declared last, hence
// the mutex and notice that answer() uses are built before it and destroyed after it.
BarSignalStandIn::BarSignalStandIn()
    : servant_(options(this, [this](const kiv::EventPtr& request) { return answer(request); })) {}

kiv::RZ_Endpoint BarSignalStandIn::endpoint() const {
    kiv::RZ_Endpoint out;
    out.parse(servant_.endpoint());
    return out;
}

void BarSignalStandIn::scriptNotice(const algo::KBarTimingNotify& notice) {
    std::lock_guard<std::mutex> guard(mutex_);
    notice_ = notice;
}

kiv::EventPtr BarSignalStandIn::answer(const kiv::EventPtr& request) {
    // An empty pointer means no direct reply for other events, the same return the timing request
    // ends with.
    if (request->getEName() != algo::EN_KBAR_TIMING_NOTIFY_REQ) return kiv::EventPtr();
    // The client subscribes to the notice before it asks, and one handler thread serves each
    // connection in arrival order: the subscription is in place when the notice goes out.
    const std::string instance = request->getObject<algo::KBarTimingNotifyReq>().instanceId;
    kiv::EventPtr push = kiv::createEvent(algo::EN_KBAR_TIMING_NOTIFY_RSP, instance, "");
    {
        // Only the copy is made under the lock; the send below runs without it. Until scriptNotice
        // is called, the notice that goes out is a default-built one.
        std::lock_guard<std::mutex> guard(mutex_);
        push->getObject<algo::KBarTimingNotify>() = notice_;
    }
    servant_.server().sendRemoteEvent(push);
    return kiv::EventPtr();  // recorded and published as any other event
}

void BarSignalStandIn::pushBar(const algo::KBar& bar) {
    // The tag must equal the one clients subscribed with: a 60-second bar of "X.CS" goes out under
    // "X.CS_60".
    kiv::EventPtr push = kiv::createEvent(algo::EN_KBAR_UPDATE, Tavrin::make_underscore_key(bar.symbol, bar.timeSpan), "");
    push->getObject<algo::KBar>() = bar;
    servant_.server().sendRemoteEvent(push);
}

std::vector<algo::KBarTimingNotifyReq> BarSignalStandIn::timingRequests() {
    std::vector<algo::KBarTimingNotifyReq> out;
    for (const auto& item : servant_.received()) {
        if (item.event->getEName() == algo::EN_KBAR_TIMING_NOTIFY_REQ) {
            out.push_back(item.event->getObject<algo::KBarTimingNotifyReq>());
        }
    }
    return out;
}

std::vector<std::string> BarSignalStandIn::barTags() {
    std::vector<std::string> out;
    for (const auto& item : servant_.received()) {
        // A tag can arrive in a single subscription or inside a batch, so both forms are unpacked
        // into one list in order of receipt.
        if (item.event->getEName() == kiv::EN_SUBSCRIBE) {
            const auto& sub = item.event->getObject<kiv::EVSubscribe>();
            if (sub.subscribeName == algo::EN_KBAR_UPDATE) out.push_back(sub.subscribeTag);
        } else if (item.event->getEName() == kiv::EN_SUBSCRIBE_BAT_REQ) {
            for (const auto& sub : item.event->getObject<kiv::EVSubscribeBatReq>().subs) {
                if (sub.subscribeName == algo::EN_KBAR_UPDATE) out.push_back(sub.subscribeTag);
            }
        }
    }
    return out;
}

}  // namespace strategy_test
