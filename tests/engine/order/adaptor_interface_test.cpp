// The trading-adaptor interface's own behaviour (fan-out, defaults, the volume flag) and the
// test adaptor and contract checker that later order tests build on.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/eno_codes.h"
#include "framework/event/event_req_rsp.h"
#include "support/order/contract_checker.h"
#include "support/order/recording_adaptor.h"
#include "tests/engine/order/order_test_util.h"

namespace {

using order_test::ContractChecker;
using order_test::Outcome;
using order_test::RecordingAdaptor;

// Keeps what it is told, in order; a refusal as an EXEC_REJECTED entry of the request with its
// code.
class RecordingListener : public algo::IDownStreamListener {
  public:
    // A flat copy taken during the callback, so later changes to the order wrapper do not alter
    // what was recorded. Of the execution just its presence is kept.
    struct Report {
        int32_t execType;
        std::string orderId;
        bool hasExecution;
        std::string message;
        int32_t code;
    };
    // The adaptor pointer is kept for comparing identity and is not owned here.
    void onState(bool state, algo::IDownStreamAdaptor* adaptor) override { states.emplace_back(state, adaptor); }
    void onOrder(int32_t execType, const algo::OrderWrapperPtr& order, const algo::ExecutionWrapperPtr& execution,
                 const std::string& message, int32_t code) override {
        reports.push_back({execType, order->order.baseOrder.id, execution != nullptr, message, code});
    }
    // The code comes before the message in this callback, the reverse of onOrder, so the two swap
    // places to fit Report. No execution comes with a refusal, hence the fixed false.
    void onRequestRefused(const algo::OrderWrapperPtr& request, int32_t code, const std::string& message) override {
        reports.push_back({algo::EXEC_REJECTED, request->order.baseOrder.id, false, message, code});
    }
    std::vector<std::pair<bool, algo::IDownStreamAdaptor*>> states;
    std::vector<Report> reports;
};

// A buy limit order at price 10 where just the quantity varies. Tests read the id back from
// order.baseOrder.id instead of assuming a value.
algo::OrderWrapperPtr newOrder(double qty = 100) {
    return algo::makeOrderWrapper("600000.CS", algo::OS_BUY, algo::PS_LONG, algo::PE_OPEN, algo::OT_LIMIT, qty, 10,
                                  "u1", "u1-CS", "S1", 1000, 20231115, "");
}

TEST(AdaptorInterfaceTest, FanOutReachesEachListenerOnceWithCodeZero) {
    RecordingAdaptor adaptor;
    auto order = newOrder();
    // No listener: nothing happens.
    adaptor.notifyOrder(algo::EXEC_NEW, order, nullptr, "");
    adaptor.notifyState();

    RecordingListener first;
    RecordingListener second;
    adaptor.registerListener(&first);
    // The repeated registration is deliberate: the listeners hold each pointer once, which gives a
    // size of 2 below and a single report for `first`.
    adaptor.registerListener(&first);
    adaptor.registerListener(&second);
    EXPECT_EQ(adaptor.listeners.size(), 2u);
    auto fill = std::make_shared<algo::ExecutionWrapper>(order, 10, 10, 1);
    // A rejection is paired with an execution here, so the test shows that notifyOrder hands on
    // what it is given without checking one against the other. It takes no code, and the listeners
    // therefore see 0.
    adaptor.notifyOrder(algo::EXEC_REJECTED, order, fill, "refused");
    for (const RecordingListener* listener : {&first, &second}) {
        ASSERT_EQ(listener->reports.size(), 1u);
        const auto& report = listener->reports[0];
        EXPECT_EQ(report.execType, algo::EXEC_REJECTED);
        EXPECT_EQ(report.orderId, order->order.baseOrder.id);
        EXPECT_TRUE(report.hasExecution);
        EXPECT_EQ(report.message, "refused");
        EXPECT_EQ(report.code, 0);
    }
    adaptor.state = false;
    adaptor.notifyState();
    // One entry, not two: the earlier notifyState ran before `first` was registered and is not
    // replayed to it.
    ASSERT_EQ(first.states.size(), 1u);
    EXPECT_FALSE(first.states[0].first);
    EXPECT_EQ(first.states[0].second, &adaptor);
}

TEST(AdaptorInterfaceTest, DefaultsAndTheVolumeFlag) {
    RecordingAdaptor adaptor;
    EXPECT_TRUE(adaptor.state);
    EXPECT_TRUE(adaptor.volumeLimit);
    std::string message;
    // The defaults answer with a code and leave the message untouched, so a caller has to go by
    // the code; the message is still empty afterwards.
    EXPECT_EQ(adaptor.login(algo::TradeAccount(), message), Tavrin::ENO_DO_NOT_SUPPORT);
    EXPECT_EQ(adaptor.logout(algo::TradeAccount(), message), Tavrin::ENO_DO_NOT_SUPPORT);
    EXPECT_EQ(message, "");
    EXPECT_TRUE(adaptor.addOrder(newOrder()));
    adaptor.reserved();
    adaptor.doDailySettlement();

    // The flag and the ratio are independent settings: giving a ratio of 0.25 while the limit is
    // off stores the ratio but does not switch the limit back on.
    adaptor.setVolumeLimit(false);
    adaptor.setOrderVolumeRatio(0.25);
    EXPECT_FALSE(adaptor.volumeLimit);
    EXPECT_EQ(adaptor.volumeRatio, 0.25);
    adaptor.setVolumeLimit(true);
    EXPECT_TRUE(adaptor.volumeLimit);
}

TEST(AdaptorInterfaceTest, EntryPointsForwardWithPriceBeforeQuantity) {
    RecordingAdaptor adaptor;
    auto order = newOrder();
    adaptor.newOrder(order);
    // Price and quantity are both plain numbers, so swapping them would still compile. The
    // distinct values 10.5 and 300 make a swap show in the recorded text.
    adaptor.amendOrder(order, 10.5, 300);
    adaptor.cancelOrder(order);
    const std::string id = order->order.baseOrder.id;
    EXPECT_EQ(adaptor.calls(), (std::vector<std::string>{"doNewOrder " + id,
                                                         "doAmendOrder " + id + " price=10.500000 qty=300.000000",
                                                         "doCancelOrder " + id}));
}

// Every scripted outcome keeps the contract, on the calling thread and from the adaptor's own.
TEST(AdaptorContractTest, ScriptedOutcomesKeepTheContract) {
    for (bool ownThread : {false, true}) {
        SCOPED_TRACE(ownThread ? "own thread" : "calling thread");
        RecordingAdaptor adaptor;
        kiv::RZ_ThreadRecMutex routerMutex;
        if (ownThread) adaptor.reportOnOwnThread(&routerMutex);
        ContractChecker checker;
        adaptor.registerListener(&checker);
        // The adaptor's own notion of time; it comes back as the statusTime of the filled order
        // below.
        adaptor.now = 5000;

        auto filled = newOrder(100);
        // The expectation has to be announced before the request goes out, because in
        // calling-thread mode the answers arrive inside newOrder itself.
        checker.expect(ContractChecker::kNew, filled);
        // The quantities 40 and 60 add up to the ordered 100, so the last outcome completes the
        // order.
        adaptor.script({Outcome::accept(), Outcome::partial(40, 10), Outcome::fill(60, 11)});
        adaptor.newOrder(filled);

        auto amended = newOrder(100);
        checker.expect(ContractChecker::kNew, amended);
        adaptor.newOrder(amended);  // default: accepted
        checker.expect(ContractChecker::kAmend, amended);
        adaptor.amendOrder(amended, 9.5, 200);
        checker.expect(ContractChecker::kCancel, amended);
        adaptor.cancelOrder(amended);

        auto rejected = newOrder(100);
        checker.expect(ContractChecker::kNew, rejected);
        adaptor.script({Outcome::reject(Tavrin::ENO_ORDER_NOT_EXSITS)});
        adaptor.newOrder(rejected);
        auto expired = newOrder(100);
        checker.expect(ContractChecker::kNew, expired);
        adaptor.script({Outcome::expire()});
        adaptor.newOrder(expired);

        // In own-thread mode reports may still be on their way when the last request returns. The
        // checker and the order fields are read below, so the adaptor has to be drained first.
        ASSERT_TRUE(adaptor.drain());
        EXPECT_TRUE(checker.waitAnswered()) << checker.unanswered().size();
        // The streamed text is evaluated on failure alone, so front() is not called on an empty
        // list.
        EXPECT_TRUE(checker.violations().empty()) << checker.violations().front();
        // In request order: 1, 2, 3 are the first order's accept, partial and fill; 1, 6, 5 the
        // second's accept, amend and cancel; 9 is the rejection and 13 the expiry.
        EXPECT_EQ(checker.reports(), (std::vector<int32_t>{1, 2, 3, 1, 6, 5, 9, 13}));
        EXPECT_EQ(filled->order.ordStatus, algo::OST_FILLED);
        // (40 * 10 + 60 * 11) / 100 = 1060 / 100 = 10.6.
        EXPECT_DOUBLE_EQ(filled->order.avgPx, 10.6);
        EXPECT_EQ(filled->statusTime, 5000);
        // The amended price and quantity remain on the order after the cancel that follows.
        EXPECT_EQ(amended->order.baseOrder.price, 9.5);
        EXPECT_EQ(amended->order.baseOrder.qty, 200);
        EXPECT_EQ(amended->order.ordStatus, algo::OST_CANCELED);
        EXPECT_EQ(rejected->order.ordStatus, algo::OST_REJECTED);
        EXPECT_EQ(expired->order.ordStatus, algo::OST_EXPIRED);
    }
}

// The checker catches what a faulty adaptor does.
TEST(AdaptorContractTest, CheckerReportsBrokenRules) {
    RecordingAdaptor adaptor;
    ContractChecker checker;
    adaptor.registerListener(&checker);

    auto silent = newOrder();
    checker.expect(ContractChecker::kNew, silent);
    adaptor.script({Outcome::silent()});
    adaptor.newOrder(silent);
    // A timeout of 0, since the scripted silence means no answer will come and waiting would just
    // slow the test.
    EXPECT_FALSE(checker.waitAnswered(0));
    EXPECT_EQ(checker.unanswered(), (std::vector<std::string>{"new " + silent->order.baseOrder.id}));

    auto zero = newOrder();
    checker.expect(ContractChecker::kNew, zero);
    // Arguments are quantity, then price. The first outcome has a zero quantity and the second a
    // zero price, so each breaks one rule and adds one violation.
    adaptor.script({Outcome::fill(0, 10), Outcome::partial(10, 0)});
    adaptor.newOrder(zero);
    auto stranger = newOrder();  // never announced to the checker
    // This single report breaks two rules: the order was not announced, and the rejection has an
    // empty message. With the two zero values above that makes the four violations checked below,
    // in the order they happened.
    adaptor.notifyOrder(algo::EXEC_REJECTED, stranger, nullptr, "");
    const auto broken = checker.violations();
    ASSERT_EQ(broken.size(), 4u);
    EXPECT_EQ(broken[0], "Execution qty is 0: " + zero->order.baseOrder.id);
    EXPECT_EQ(broken[1], "Execution price is 0: " + zero->order.baseOrder.id);
    EXPECT_EQ(broken[2], "report on an order never requested: " + stranger->order.baseOrder.id);
    EXPECT_EQ(broken[3], "refusal without its code's text: " + stranger->order.baseOrder.id);
}

}  // namespace
