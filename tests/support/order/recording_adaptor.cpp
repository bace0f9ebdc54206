/*
 * Answers order requests from a queue of scripted outcomes and logs the calls it receives. A
 * request is recorded first, then takes the next script or a default, and each outcome changes the
 * order before the listener is told. Without a worker this all happens inside the request call;
 * once reportOnOwnThread has run, the reports are queued as closures for one worker thread, so
 * they keep request order. The log, scripts, queue and the worker's flags share mutex_, which is
 * never held while a report goes out.
 */
#include "support/order/recording_adaptor.h"

#include <chrono>
#include <memory>

#include "api/eno_registry.h"
#include "protocol/order.h"

namespace order_test {

RecordingAdaptor::RecordingAdaptor(std::string name) { adaptorName = std::move(name); }

// Reports still queued are sent before the join returns, because the worker leaves only on an
// empty queue. The listener and the report lock must therefore outlive the adaptor.
RecordingAdaptor::~RecordingAdaptor() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
        changed_.notify_all();
    }
    if (worker_.joinable()) worker_.join();
}

// One call serves one request of whatever kind comes next. An empty list uses up that request
// without a report, as silent does.
void RecordingAdaptor::script(std::vector<Outcome> outcomes) {
    std::lock_guard<std::mutex> guard(mutex_);
    scripts_.push_back(std::move(outcomes));
}

// Call it before the first request, since answer reads worker_ without mutex_. The lock is stored
// before the thread starts, so the worker sees it. There is no way back to reporting on the
// calling thread.
void RecordingAdaptor::reportOnOwnThread(kiv::RZ_ThreadRecMutex* reportLock) {
    reportLock_ = reportLock;
    if (!worker_.joinable()) worker_ = std::thread([this] { work(); });
}

bool RecordingAdaptor::drain(int ms) {
    std::unique_lock<std::mutex> guard(mutex_);
    // An empty queue is not enough: the last job is popped before it runs, and busy_ covers that
    // gap. The result is false when the time runs out first.
    return changed_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return queue_.empty() && !busy_; });
}

std::vector<std::string> RecordingAdaptor::calls() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return calls_;
}

void RecordingAdaptor::clearCalls() {
    std::lock_guard<std::mutex> guard(mutex_);
    calls_.clear();
}

void RecordingAdaptor::record(const std::string& call) {
    std::lock_guard<std::mutex> guard(mutex_);
    calls_.push_back(call);
}

void RecordingAdaptor::registerStrategy(const std::string& strategyId, const algo::StrategyStaticConf&) {
    record("registerStrategy " + strategyId);
}

bool RecordingAdaptor::init(const std::map<std::string, std::string>& params, const std::string& res) {
    record("init " + res + " params=" + std::to_string(params.size()));
    resName = res;
    return initResult;
}

void RecordingAdaptor::uninit() { record("uninit"); }

int32_t RecordingAdaptor::addTradeAccount(const algo::TradeAccount& account) {
    record("addTradeAccount " + account.id);
    return tradeAccountResult;
}

void RecordingAdaptor::doNewOrder(const algo::OrderWrapperPtr& order) {
    // Logged before answering, so a listener that reads calls() during the report already finds
    // this request.
    record("doNewOrder " + order->order.baseOrder.id);
    answer(Request::kNew, order, 0, 0);
}

void RecordingAdaptor::doCancelOrder(const algo::OrderWrapperPtr& order) {
    record("doCancelOrder " + order->order.baseOrder.id);
    answer(Request::kCancel, order, 0, 0);
}

void RecordingAdaptor::doAmendOrder(const algo::OrderWrapperPtr& order, double price, double qty) {
    record("doAmendOrder " + order->order.baseOrder.id + " price=" + std::to_string(price) +
           " qty=" + std::to_string(qty));
    answer(Request::kAmend, order, price, qty);
}

void RecordingAdaptor::setOrderVolumeRatio(double ratio) {
    record("setOrderVolumeRatio " + std::to_string(ratio));
    volumeRatio = ratio;
}

void RecordingAdaptor::onEvent(const kiv::EventPtr& event) { record("onEvent " + std::to_string(event->getEName())); }

// Runs on the requesting thread even when a worker reports, so scripts are matched to requests in
// call order.
std::vector<Outcome> RecordingAdaptor::nextScript(Request request) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!scripts_.empty()) {
        std::vector<Outcome> outcomes = std::move(scripts_.front());
        scripts_.pop_front();
        return outcomes;
    }
    switch (request) {
        case Request::kCancel:
            return {Outcome::cancel()};
        case Request::kAmend:
            return {Outcome::replace()};
        default:
            return {Outcome::accept()};
    }
}

void RecordingAdaptor::answer(Request request, const algo::OrderWrapperPtr& order, double price, double qty) {
    const std::vector<Outcome> outcomes = nextScript(request);
    if (!worker_.joinable()) {
        // mutex_ is free here, so a listener may send another request from within its callback.
        for (const Outcome& outcome : outcomes) report(outcome, order, price, qty);
        return;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    // Captured by value: the job runs after answer has returned, and its copy of the order pointer
    // keeps the order alive.
    queue_.push_back([this, outcomes, order, price, qty] {
        // The router's mutex first, then the adaptor's own state: the lock order of the order side.
        std::unique_ptr<kiv::RZ_ThreadRecMutex::Lock> routerGuard;
        // Held across all outcomes of the request, so no other holder of that mutex gets in
        // between, say, an accept and its fill.
        if (reportLock_ != nullptr) routerGuard = std::make_unique<kiv::RZ_ThreadRecMutex::Lock>(*reportLock_);
        for (const Outcome& outcome : outcomes) report(outcome, order, price, qty);
    });
    changed_.notify_all();
}

void RecordingAdaptor::work() {
    std::unique_lock<std::mutex> guard(mutex_);
    for (;;) {
        changed_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
        // Checked instead of stopping_, so a stop request still lets the remaining jobs run.
        if (queue_.empty()) return;
        std::function<void()> next = std::move(queue_.front());
        queue_.pop_front();
        // Set before mutex_ is released, or drain could see an empty queue while the job is still
        // reporting.
        busy_ = true;
        // The job takes the router's mutex and may lead to calls that lock mutex_, which is not
        // recursive; holding it here would deadlock.
        guard.unlock();
        next();
        guard.lock();
        busy_ = false;
        changed_.notify_all();
    }
}

void RecordingAdaptor::report(const Outcome& outcome, const algo::OrderWrapperPtr& order, double price, double qty) {
    algo::Order& record = order->order;
    // The adaptors' rule: statusTime moves only with the status, modified always.
    auto moveTo = [&](int32_t status) {
        // Two partial fills at now 10 and 20 leave statusTime at 10 and modified at 20.
        if (record.ordStatus != status) {
            order->statusTime = now;
            record.ordStatus = status;
        }
        record.modified = now;
    };
    switch (outcome.kind) {
        case Outcome::kAccept:
            moveTo(algo::OST_NEW);
            notifyOrder(algo::EXEC_NEW, order, nullptr, "");
            return;
        case Outcome::kFill:
        case Outcome::kPartial: {
            // Added before the check below reads cumQty, and before the listener sees the order.
            order->addFill(outcome.qty, outcome.price, now);
            auto fill = std::make_shared<algo::ExecutionWrapper>(order, outcome.qty, outcome.price, now);
            // The 1e-6 absorbs rounding in summed quantities. For an order of 100, a kFill that
            // leaves cumQty at 60 reports a partial fill and one that leaves it at 100 reports
            // EXEC_FILLED; a kPartial stays partial even at 100.
            const bool complete =
                outcome.kind == Outcome::kFill && record.cumQty + 1e-6 >= record.baseOrder.qty;
            moveTo(complete ? algo::OST_FILLED : algo::OST_PARTIALLY_FILLED);
            notifyOrder(complete ? algo::EXEC_FILLED : algo::EXEC_PARTIALLY_FILLED, order, fill, "");
            return;
        }
        case Outcome::kReplace:
            // Meant for amends: new orders and cancels pass 0 for both values, which a replace
            // scripted for them would write into the order.
            record.baseOrder.price = price;
            record.baseOrder.qty = qty;
            moveTo(algo::OST_REPLACED);
            notifyOrder(algo::EXEC_REPLACE, order, nullptr, "");
            return;
        case Outcome::kCancel:
            moveTo(algo::OST_CANCELED);
            notifyOrder(algo::EXEC_CANCELED, order, nullptr, "");
            return;
        case Outcome::kReject:
            moveTo(algo::OST_REJECTED);
            notifyOrder(algo::EXEC_REJECTED, order, nullptr, Tavrin::eno_message(outcome.code));
            return;
        case Outcome::kExpire:
            moveTo(algo::OST_EXPIRED);
            notifyOrder(algo::EXEC_EXPIRED, order, nullptr, "");
            return;
        case Outcome::kSilent:
            return;
    }
}

}  // namespace order_test
