#pragma once
// The router's side of the adaptor contract, as a listener that checks every report:
//
//   order_test::ContractChecker checker;
//   adaptor->registerListener(&checker);
//   checker.expect(order_test::ContractChecker::kNew, order);  adaptor->newOrder(order);
//   EXPECT_TRUE(checker.waitAnswered());   // every request answered
//   EXPECT_TRUE(checker.violations().empty()) << checker.violations()[0];
//
// Rules: every request ends in at least one report answering it (a new order: EXEC_NEW, a fill,
// a refusal, a cancel or an expiry; a cancel: EXEC_CANCELED or EXEC_REJECTED; an amend:
// EXEC_REPLACE or EXEC_REJECTED); a report names an order of a request, with that request's id
// and symbol; a fill report (EXEC_PARTIALLY_FILLED, EXEC_FILLED) carries an execution of that
// order with a positive quantity and price; a refusal carries its code's text; the code handed
// to onOrder is 0. A refused cancel or amendment (onRequestRefused) answers its request as an
// EXEC_REJECTED report would and must carry its code. Reports may come from any thread.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/order/down_stream_adaptor.h"

namespace order_test {

class ContractChecker : public algo::IDownStreamListener {
  public:
    enum Request { kNew, kCancel, kAmend };

    // A request about to go to the adaptor.
    void expect(Request request, const algo::OrderWrapperPtr& order);

    void onState(bool state, algo::IDownStreamAdaptor* adaptor) override;
    void onOrder(int32_t execType, const algo::OrderWrapperPtr& order, const algo::ExecutionWrapperPtr& execution,
                 const std::string& message, int32_t code) override;
    void onRequestRefused(const algo::OrderWrapperPtr& request, int32_t code, const std::string& message) override;

    // Waits until every expected request has been answered; false after ms.
    bool waitAnswered(int ms = 10000);
    // "<kind> <order id>" of every request still without its answer.
    std::vector<std::string> unanswered() const;
    // One text per broken rule, in report order.
    std::vector<std::string> violations() const;
    // The execution types reported, in order.
    std::vector<int32_t> reports() const;
    size_t stateReports() const;

  private:
    struct Pending {
        Request request;
        std::string orderId;
        std::string symbol;
    };
    static bool answers(Request request, int32_t execType);
    void violate(const std::string& text);
    // The rules of one report or refusal, under mutex_.
    void check(int32_t execType, const algo::OrderWrapperPtr& order, const algo::ExecutionWrapperPtr& execution,
               const std::string& message);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Pending> pending_;        // mutex_
    std::vector<std::string> violations_;  // mutex_
    std::vector<int32_t> reports_;        // mutex_
    size_t stateReports_ = 0;             // mutex_
    std::map<std::string, std::string> symbols_;  // order id -> symbol of its requests; mutex_
};

}  // namespace order_test
