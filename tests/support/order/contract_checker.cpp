/*
 * Checks that an order adaptor's reports fit the requests made to it. A test calls expect before
 * it hands a request over, because a report on an unknown order id counts as a violation.
 * Callbacks then note broken rules as text and strike off the request each report answers, while
 * the test waits in waitAnswered and reads the results. One mutex guards all of this state, so
 * callbacks may come from another thread.
 */
#include "support/order/contract_checker.h"

#include <algorithm>
#include <chrono>

#include "protocol/order.h"

namespace order_test {

namespace {

const char* nameOf(ContractChecker::Request request) {
    switch (request) {
        case ContractChecker::kNew:
            return "new";
        case ContractChecker::kCancel:
            return "cancel";
        default:
            return "amend";
    }
}

}  // namespace

// The id stays in symbols_ after its request is answered, so later reports on the order, such as a
// second fill, are still recognised.
void ContractChecker::expect(Request request, const algo::OrderWrapperPtr& order) {
    std::lock_guard<std::mutex> guard(mutex_);
    const algo::BaseOrder& base = order->order.baseOrder;
    pending_.push_back({request, base.id, base.symbol});
    symbols_[base.id] = base.symbol;
}

// Some types answer more than one kind: EXEC_REJECTED answers all of them, and EXEC_CANCELED
// answers both a new order and a cancel.
bool ContractChecker::answers(Request request, int32_t execType) {
    switch (request) {
        case kNew:
            return execType == algo::EXEC_NEW || execType == algo::EXEC_PARTIALLY_FILLED ||
                   execType == algo::EXEC_FILLED || execType == algo::EXEC_REJECTED ||
                   execType == algo::EXEC_CANCELED || execType == algo::EXEC_EXPIRED;
        case kCancel:
            return execType == algo::EXEC_CANCELED || execType == algo::EXEC_REJECTED;
        default:
            return execType == algo::EXEC_REPLACE || execType == algo::EXEC_REJECTED;
    }
}

// Expects the caller to hold mutex_, as does check; locking again here would deadlock.
void ContractChecker::violate(const std::string& text) { violations_.push_back(text); }

void ContractChecker::onState(bool, algo::IDownStreamAdaptor*) {
    std::lock_guard<std::mutex> guard(mutex_);
    ++stateReports_;
}

void ContractChecker::onOrder(int32_t execType, const algo::OrderWrapperPtr& order,
                              const algo::ExecutionWrapperPtr& execution, const std::string& message, int32_t code) {
    std::lock_guard<std::mutex> guard(mutex_);
    reports_.push_back(execType);
    // Codes belong to onRequestRefused: one that arrives here is a violation, and there a missing
    // one is.
    if (code != 0) violate("code " + std::to_string(code) + " handed to the listener");
    check(execType, order, execution, message);
}

void ContractChecker::onRequestRefused(const algo::OrderWrapperPtr& request, int32_t code,
                                       const std::string& message) {
    std::lock_guard<std::mutex> guard(mutex_);
    reports_.push_back(algo::EXEC_REJECTED);
    if (code == 0) violate("refusal without a code: " + (request ? request->order.baseOrder.id : std::string()));
    check(algo::EXEC_REJECTED, request, nullptr, message);
}

// Apart from a missing order, a violation does not end the check. One report can therefore add
// several texts and still answer its request.
void ContractChecker::check(int32_t execType, const algo::OrderWrapperPtr& order,
                            const algo::ExecutionWrapperPtr& execution, const std::string& message) {
    if (!order) {
        violate("report without an order");
        changed_.notify_all();
        return;
    }
    const algo::BaseOrder& base = order->order.baseOrder;
    const auto known = symbols_.find(base.id);
    if (known == symbols_.end()) {
        violate("report on an order never requested: " + base.id);
    } else if (known->second != base.symbol) {
        violate("report on " + base.id + " names symbol " + base.symbol + ", requested " + known->second);
    }
    const bool fill = execType == algo::EXEC_PARTIALLY_FILLED || execType == algo::EXEC_FILLED;
    if (fill && !execution) violate("fill report without an execution: " + base.id);
    if (execution) {
        const algo::BaseOrder& done = execution->execution.baseOrder;
        // The negated comparison also catches NaN, which a plain "<= 1e-6" would let through.
        if (!(done.qty > 1e-6)) violate("Execution qty is 0: " + base.id);
        if (!(done.price > 1e-6)) violate("Execution price is 0: " + base.id);
        if (execution->execution.orderId != base.id) violate("execution of another order: " + base.id);
    }
    if (execType == algo::EXEC_REJECTED && message.empty()) violate("refusal without its code's text: " + base.id);
    // The oldest request of the order that this report answers.
    const auto answered = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) {
        return p.orderId == base.id && answers(p.request, execType);
    });
    // One report settles at most one request. With a new order and its cancel both pending,
    // EXEC_CANCELED settles the new order, which was added first, and the cancel stays open. A
    // report that answers nothing is no violation, since an order may fill in several parts.
    if (answered != pending_.end()) pending_.erase(answered);
    changed_.notify_all();
}

// Returns true at once when nothing is pending and false when the time runs out first. The wait
// releases mutex_, which lets the callbacks in.
bool ContractChecker::waitAnswered(int ms) {
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return pending_.empty(); });
}

// Gives one text per open request, oldest first, such as "cancel O1".
std::vector<std::string> ContractChecker::unanswered() const {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<std::string> out;
    for (const Pending& p : pending_) out.push_back(std::string(nameOf(p.request)) + " " + p.orderId);
    return out;
}

// Returns a copy made under the lock, so the caller can read it while reports still arrive.
std::vector<std::string> ContractChecker::violations() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return violations_;
}

// In order of arrival, including refusals and reports that came without an order.
std::vector<int32_t> ContractChecker::reports() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return reports_;
}

size_t ContractChecker::stateReports() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return stateReports_;
}

}  // namespace order_test
