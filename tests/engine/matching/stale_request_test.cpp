// Cancels and amendments that carry an older copy of the order than the router's record, through
// the router into each simulated adaptor: the record is the one truth, and a refused request
// leaves it, the working set and the published state as they were.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/eno_registry.h"
#include "engine/base/engine_env.h"
#include "engine/matching/sim_down_stream_adaptor.h"
#include "engine/order/down_stream_manager.h"
#include "engine/order/order_keeper.h"
#include "framework/event/event_req_rsp.h"
#include "framework/event/remote_session_server.h"
#include "matching_test_util.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"
#include "support/order/event_recorder.h"

namespace matching_test {
namespace {

using algo::OS_BUY;
using algo::OT_LIMIT;
using algo::TIF_DAY;

// One simulated adaptor (the parameter: its class name) behind a router of its own, with a
// store and a hub that delivers on the publishing thread.
class StaleRequestTest : public MatchingTest, public ::testing::WithParamInterface<std::string> {
  protected:
    void SetUp() override {
        MatchingTest::SetUp();
        hub.setSingleMode(true);
        kiv::EventSubscription* server = &hub;
        algo::setSessionServerLookup([server](const std::string&) { return server; });
        for (int32_t id : {algo::EN_ORDER_UPDATE, algo::EN_ORDER_CANCEL_RSP}) hub.subscribe(published, id, "", 0, "");
        auto* made = kiv::ObjectFactoryMgr<algo::IDownStreamAdaptor>::getInstance()->createObject(GetParam());
        ASSERT_NE(made, nullptr);
        adaptor.reset(made);
        backTest = dynamic_cast<algo::BackTestMatchingAdaptor*>(made);
        sim = dynamic_cast<algo::SimDownStreamAdaptor*>(made);
        if (backTest) backTest->resName = kRes;
        if (sim) sim->resName = kRes;
        adaptor->registerListener(&router);
        ASSERT_TRUE(router.attachAdaptor("CS", adaptor));
        quote(10, 100000);
    }
    void TearDown() override { algo::setSessionServerLookup({}); }

    // A quote at p, of the adaptor's kind, that fills a buy limit at or above p up to volume.
    // Under this router's mutex, as a quote thread takes the router's first: the live-quote adaptor
    // finds its router by resource, which is not this one.
    void quote(double p, double volume) {
        std::lock_guard<kiv::RZ_ThreadRecMutex> guard(router.mutex());
        if (sim) {
            sim->onQuote(tick("600000.CS", p, p, p, 0, 0, volume));
            return;
        }
        backTest->onQuote(quoteAt(*backTest, p, volume));
    }
    // A day limit buy at 9 entered through the router: it waits while the last quote is at 10.
    std::string enterWaiting(const std::string& id, double qty) {
        auto o = order(id, OS_BUY, OT_LIMIT, TIF_DAY, qty, 9);
        o->order.baseOrder.marketName = "CS";
        EXPECT_EQ(router.newOrder(o), 0);
        return id;
    }
    // The copy a strategy holds: the order of the last update of it published so far.
    algo::OrderWrapperPtr strategyCopy(const std::string& id) {
        algo::Order seen;
        for (const auto& u : updates()) {
            if (u.order.baseOrder.id == id) seen = u.order;
        }
        return algo::makeOrderWrapper(seen);
    }
    std::vector<algo::OrderUpdate> updates() { return published->objectsOf<algo::OrderUpdate>(algo::EN_ORDER_UPDATE); }
    algo::Order record(const std::string& id) { return store.getOrder(id)->order; }
    size_t updateCount() { return updates().size(); }

    algo::OrderKeeper store{kRes};
    algo::DownStreamManager router{kRes, [this] {
                                       algo::OrderServices s;
                                       s.orders = [this]() -> algo::OrderKeeper* { return &store; };
                                       return s;
                                   }()};
    std::shared_ptr<algo::IDownStreamAdaptor> adaptor;
    algo::BackTestMatchingAdaptor* backTest = nullptr;
    algo::SimDownStreamAdaptor* sim = nullptr;
    kiv::RemoteSessionServer hub{"res-stale-request"};
    kiv::RZ_AutoPtr<order_test::EventRecorder> published{new order_test::EventRecorder};
};

// The strategy's copy predates the fill that finished the order: the router refuses the request
// as completed (256) before the adaptor sees it, and nothing is stored or published.
TEST_P(StaleRequestTest, ACopyFromBeforeTheFillNeitherCancelsNorAmendsNorUndoesIt) {
    for (const bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancel" : "amendment");
        quote(10, 100000);
        const std::string id = enterWaiting(cancel ? "filled-then-cancelled" : "filled-then-amended", 100);
        const algo::OrderWrapperPtr stale = strategyCopy(id);
        ASSERT_EQ(stale->order.ordStatus, algo::OST_NEW);
        quote(8.9, 100000);
        ASSERT_EQ(record(id).ordStatus, algo::OST_FILLED);
        const size_t before = updateCount();

        EXPECT_EQ(cancel ? router.cancelOrder(stale) : router.amendOrder(stale, 9.5, 200),
                  Tavrin::ENO_ORDER_ALREADY_COMPLETED);
        EXPECT_EQ(record(id).ordStatus, algo::OST_FILLED);
        EXPECT_DOUBLE_EQ(record(id).cumQty, 100);
        EXPECT_DOUBLE_EQ(record(id).baseOrder.qty, 100);
        EXPECT_DOUBLE_EQ(record(id).baseOrder.price, 9);
        EXPECT_EQ(store.getAccountOrderCount(kAccount), 0u);
        EXPECT_EQ(updateCount(), before) << "no update after the fill";
        EXPECT_EQ(updates().back().order.ordStatus, algo::OST_FILLED);
    }
}

// Requests the adaptor refuses, each sent with a copy older than the record: the code comes back,
// the record is neither changed nor filed again, and the one update carries the record's state.
TEST_P(StaleRequestTest, ARequestTheAdaptorRefusesLeavesTheRecordAsItIs) {
    // Partly filled: 100 of 300 on a quote of volume 100.
    const std::string partial = enterWaiting("partly-filled", 300);
    const algo::OrderWrapperPtr beforeFill = strategyCopy(partial);
    quote(8.9, 100);
    ASSERT_EQ(record(partial).ordStatus, algo::OST_PARTIALLY_FILLED);
    // Stored as working but never handed to the adaptor.
    auto unheld = order("never-held", OS_BUY, OT_LIMIT, TIF_DAY, 100, 9);
    unheld->order.baseOrder.marketName = "CS";
    unheld->order.ordStatus = algo::OST_NEW;
    store.update(unheld, nullptr);
    const algo::OrderWrapperPtr unheldCopy = algo::makeOrderWrapper(unheld->order);
    unheldCopy->order.ordStatus = algo::OST_PENDING_NEW;

    struct Row {
        const char* name;
        std::function<int32_t()> send;
        std::string id;
        int32_t code;
        int32_t status;
        double cumQty;
    };
    const Row rows[] = {
        {"amendment to the filled quantity", [&] { return router.amendOrder(beforeFill, 9.5, 100); }, partial,
         Tavrin::ENO_ORDER_QTY_LESS_CUM, algo::OST_PARTIALLY_FILLED, 100},
        {"cancel of an order not held", [&] { return router.cancelOrder(unheldCopy); }, "never-held",
         Tavrin::ENO_ORDER_NOT_EXSITS, algo::OST_NEW, 0},
        {"amendment of an order not held", [&] { return router.amendOrder(unheldCopy, 9.5, 200); }, "never-held",
         Tavrin::ENO_ORDER_NOT_EXSITS, algo::OST_NEW, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const algo::OrderWrapperPtr filed = store.getOrder(row.id);
        const algo::Order was = filed->order;
        const size_t before = updateCount();
        EXPECT_EQ(row.send(), row.code);
        EXPECT_EQ(store.getOrder(row.id), filed) << "the record is not replaced";
        EXPECT_EQ(record(row.id).ordStatus, row.status);
        EXPECT_DOUBLE_EQ(record(row.id).cumQty, row.cumQty);
        EXPECT_DOUBLE_EQ(record(row.id).baseOrder.qty, was.baseOrder.qty);
        EXPECT_DOUBLE_EQ(record(row.id).baseOrder.price, 9);
        EXPECT_EQ(record(row.id).failureReason, was.failureReason);
        EXPECT_EQ(store.getAccountOrderCount(kAccount), 2u);
        const auto sent = updates();
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(sent.back().execType, algo::EXEC_REJECTED);
        EXPECT_EQ(sent.back().message, Tavrin::eno_message(row.code));
        EXPECT_EQ(sent.back().order.ordStatus, row.status) << "the update does not move the order back";
        EXPECT_DOUBLE_EQ(sent.back().order.cumQty, row.cumQty);
    }

    // As a request event: answered once with the refusal's code, no entry left open.
    algo::OrderCancelReq req;
    req.orderId = "never-held";
    kiv::EventPtr event = kiv::createEvent(algo::EN_ORDER_CANCEL_REQ, "", "mu");
    event->setUserId("mu");
    event->setObject(req);
    router.processCancelOrderEvent(event);
    EXPECT_EQ(published->retsOf(algo::EN_ORDER_CANCEL_RSP), std::vector<int32_t>{Tavrin::ENO_ORDER_NOT_EXSITS});
    EXPECT_FALSE(router.hasPendingCancel("never-held"));
    EXPECT_EQ(record("never-held").ordStatus, algo::OST_NEW);
}

INSTANTIATE_TEST_SUITE_P(EveryAdaptor, StaleRequestTest,
                         ::testing::Values("CSBackTestDailyBarAdaptor", "CSBackTestMinBarAdaptor",
                                           "CSBackTestTickAdaptor", "SimDownStreamAdaptor"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace matching_test
