// Order requests and adaptor reports through a resource's order router, on a hub that delivers
// on the publishing thread. Each step takes an operation byte: a new order (171), an amendment
// (172) or a cancel (173) from an origin (in process, a session of "u1", a session of "u2"), a
// direct newOrder, a report the scripted adaptor sends on its own (fills of any size, bad fills,
// reports after the final one) or the day end. The adaptor answers each request with the next
// outcome the bytes pick (accept, fill, partial, bad fill, reject, silence, a throw).
// Invariants, after every step: each request answered at once, never again after its final
// answer; no open request for a final or unknown order; the store's working set equals the
// unfinished orders and holds only finite, positive quantities; no adaptor call with a quantity
// or price no venue could take; no 170 carries a fill that cannot be booked. At the end of each
// input the day end runs: every request then has its final answer and nothing stays open.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sanitizer/lsan_interface.h>

#include "common/eno_codes.h"
#include "engine/base/engine_env.h"
#include "engine/market/market_session_manager.h"
#include "engine/order/commission_manager.h"
#include "engine/order/down_stream_manager.h"
#include "engine/order/order_manager.h"
#include "engine/order/order_validator.h"
#include "engine/refdata/ref_data.h"
#include "engine/res/clock.h"
#include "engine/res/global_config.h"
#include "engine/res/res_manager.h"
#include "framework/base/rz_exception.h"
#include "framework/event/event_listener.h"
#include "framework/event/event_req_rsp.h"
#include "framework/event/framework_events.h"
#include "framework/log/rz_log.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"
#include "support/data/basedata_fixture.h"

namespace {

const char* const kResName = "fuzz-order-requests";
constexpr int32_t kTradeDate = 20210104;
const char* const kSymbols[] = {"600000.CS", "600001.CS", "600003.CS", "RB2103.CF", "999999.CS", ""};
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

[[noreturn]] void failAt(int line) {
    std::fprintf(stderr, "invariant broken at line %d\n", line);
    std::abort();
}
#define fail() failAt(__LINE__)

class Bytes {
  public:
    Bytes(const uint8_t* data, size_t size) : data(data), size(size) {}
    bool empty() const { return at >= size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    // Ordinary values mostly; zero, negative, tiny, huge and non-finite ones now and then.
    double number(double unit) {
        const uint8_t kind = byte();
        switch (kind % 16) {
            case 0: return 0;
            case 1: return -unit * byte();
            case 2: return kNaN;
            case 3: return kInf;
            case 4: return 1e-9;
            case 5: return 1e300;
            default: return unit * (1 + byte());
        }
    }

  private:
    const uint8_t* data;
    size_t size;
    size_t at = 0;
};

Bytes* input = nullptr;  // the running input; the adaptor draws its outcomes from it
// The venue said nothing to a new order: its 171 waits for the day end (the router answers a
// new order through the venue's first report).
bool silentOnNew = false;

// The ids of the orders this input made, as the answers and the venue saw them.
std::vector<std::string> orderIds;
void note(const std::string& id) {
    if (!id.empty() && std::find(orderIds.begin(), orderIds.end(), id) == orderIds.end()) orderIds.push_back(id);
}
int64_t nowMs() { return basedata_fixture::dateMs(kTradeDate) + 10 * 3600 * int64_t{1000}; }

bool bookable(double qty, double price) { return std::isfinite(qty) && qty > 0 && std::isfinite(price) && price > 0; }

// The venue, scripted by the input. It keeps to the adaptors' rules except where a bad fill
// or a late report is the point: a report after the final one keeps the final status.
class ScriptedAdaptor : public algo::IDownStreamAdaptor {
  public:
    ScriptedAdaptor() { adaptorName = "CSBackTestDailyBarAdaptor"; }
    void registerStrategy(const std::string&, const algo::StrategyStaticConf&) override {}
    bool init(const std::map<std::string, std::string>&, const std::string&) override { return true; }
    void uninit() override {}
    int32_t addTradeAccount(const algo::TradeAccount&) override { return 0; }
    int64_t getCurrentTime() override { return nowMs(); }
    void setOrderVolumeRatio(double) override {}
    void onEvent(const kiv::EventPtr&) override {}

    void doNewOrder(const algo::OrderWrapperPtr& order) override {
        const algo::BaseOrder& base = order->order.baseOrder;
        note(base.id);
        // Quantity and price as the basic rule admits them: a limit order's price above zero.
        const bool limitWithoutPrice = order->order.orderType == algo::OT_LIMIT && !(base.price > 0);
        if (!std::isfinite(base.qty) || base.qty <= 0 || !std::isfinite(base.price) || limitWithoutPrice) {
            std::fprintf(stderr, "order reached the venue: %s\n", order->toString().c_str());
            fail();
        }
        switch (input->byte() % 8) {
            case 0: accept(order); return;
            case 1: accept(order); fill(order, base.qty - order->order.cumQty, 10); return;
            case 2: accept(order); fill(order, 100, 10); return;
            case 3: accept(order); badFill(order); return;
            case 4: move(order, algo::OST_REJECTED, algo::EXEC_REJECTED, "venue refused"); return;
            case 5: silentOnNew = true; return;  // silence: no answer until the day end ends it
            case 6: throw kiv::RZ_Exception("venue down", Tavrin::ENO_ORDER_NO_SENDER_FOUND);
            default: accept(order); throw std::runtime_error("after taking it");
        }
    }
    void doCancelOrder(const algo::OrderWrapperPtr& order) override {
        switch (input->byte() % 4) {
            case 0: move(order, algo::OST_CANCELED, algo::EXEC_CANCELED, ""); return;
            case 1: return;
            case 2: throw kiv::RZ_Exception("cancel refused", 0);
            default: fill(order, order->order.baseOrder.qty - order->order.cumQty, 10); return;
        }
    }
    void doAmendOrder(const algo::OrderWrapperPtr& order, double price, double qty) override {
        if (!std::isfinite(qty) || qty <= 0 || !std::isfinite(price) || price < 0) fail();
        switch (input->byte() % 3) {
            case 0:
                order->order.baseOrder.price = price;
                order->order.baseOrder.qty = qty;
                move(order, algo::OST_REPLACED, algo::EXEC_REPLACE, "");
                return;
            case 1: return;
            default: throw std::runtime_error("amend lost");
        }
    }

    // A report nobody asked for.
    void unprompted(const algo::OrderWrapperPtr& order) {
        const int32_t status = order->order.ordStatus;
        if (algo::isFinalOrderStatus(status)) {  // a duplicate of the final report, maybe with a fill
            auto extra = std::make_shared<algo::ExecutionWrapper>(order, input->number(10), input->number(1), nowMs());
            notifyOrder(input->byte() % 2 ? algo::EXEC_FILLED : algo::EXEC_CANCELED, order,
                        input->byte() % 2 ? extra : nullptr, "");
            return;
        }
        switch (input->byte() % 4) {
            case 0: fill(order, input->number(10), input->number(1)); return;
            case 1: badFill(order); return;
            case 2: move(order, algo::OST_CANCELED, algo::EXEC_CANCELED, ""); return;
            default: move(order, algo::OST_EXPIRED, algo::EXEC_EXPIRED, ""); return;
        }
    }

  private:
    void move(const algo::OrderWrapperPtr& order, int32_t status, int32_t execType, const std::string& text,
              const algo::ExecutionWrapperPtr& execution = nullptr) {
        if (order->order.ordStatus != status) {
            order->order.ordStatus = status;
            order->statusTime = nowMs();
        }
        order->order.modified = nowMs();
        notifyOrder(execType, order, execution, text);
    }
    void accept(const algo::OrderWrapperPtr& order) { move(order, algo::OST_NEW, algo::EXEC_NEW, ""); }
    // A fill the venue books: only a bookable one changes the order.
    void fill(const algo::OrderWrapperPtr& order, double qty, double price) {
        if (!bookable(qty, price)) {
            badFill(order, qty, price);
            return;
        }
        const double open = order->order.baseOrder.qty - order->order.cumQty;
        if (qty > open) qty = open;
        if (!(qty > 0)) return;
        order->addFill(qty, price, nowMs());
        auto execution = std::make_shared<algo::ExecutionWrapper>(order, qty, price, nowMs());
        const bool complete = order->order.cumQty + 1e-6 >= order->order.baseOrder.qty;
        move(order, complete ? algo::OST_FILLED : algo::OST_PARTIALLY_FILLED,
             complete ? algo::EXEC_FILLED : algo::EXEC_PARTIALLY_FILLED, "", execution);
    }
    // A fill no book could take, reported with the order's status unchanged.
    void badFill(const algo::OrderWrapperPtr& order, double qty = kNaN, double price = 10) {
        const uint8_t kind = input->byte() % 4;
        if (kind == 1) qty = 0;
        if (kind == 2) price = -1;
        if (kind == 3) price = 0;
        auto execution = std::make_shared<algo::ExecutionWrapper>(order, qty, price, nowMs());
        notifyOrder(algo::EXEC_PARTIALLY_FILLED, order, execution, "");
    }
};

ScriptedAdaptor* adaptor = nullptr;

// Every answer and update the router publishes.
struct Request {
    int32_t id = 0;
    std::vector<int32_t> rets;
    bool final = false;  // the request's last answer was seen
    int32_t immediate = 0;  // the answer given while the request was handled
};

std::map<std::string, Request> requests;  // by seq id

bool isFinalAnswer(int32_t id, int32_t ret) {
    return id != algo::EN_ORDER_NEW_RSP || ret != Tavrin::ENO_ORDER_INSTRUCTION_EXE_SUCC;
}

class Watch : public kiv::IEventListener {
  public:
    Watch() : kiv::IEventListener("order-requests-watch", false) {}
    void onEvent(const kiv::EventPtr& event) override {
        const int32_t id = event->getEName();
        if (id == algo::EN_ORDER_UPDATE) {
            const algo::OrderUpdate& update = event->getObject<algo::OrderUpdate>();
            if (update.hasExecution &&
                !bookable(update.execution.baseOrder.qty, update.execution.baseOrder.price)) {
                fail();
            }
            return;
        }
        const auto found = requests.find(event->getSeqId());
        if (found == requests.end()) fail();  // an answer to nothing asked
        Request& request = found->second;
        if (request.id + 3 != id) fail();
        const int32_t ret = event->getObject<kiv::EVRsp>().ret;
        // A new order's final answer ends it; an amend or cancel has two answers at most.
        if (request.id == algo::EN_ORDER_NEW_REQ && request.final) fail();
        if (request.id != algo::EN_ORDER_NEW_REQ && request.rets.size() >= 2) fail();
        request.rets.push_back(ret);
        if (request.id != algo::EN_ORDER_NEW_REQ) return;
        if (isFinalAnswer(id, ret)) request.final = true;
        note(event->getObject<algo::OrderNewRsp>().order.baseOrder.id);
    }
};

struct World {
    kiv::EventSubscription* hub = nullptr;
    algo::OrderManager* store = nullptr;
    algo::OrderValidator* checks = nullptr;
    algo::DownStreamManager* router = nullptr;
    Watch* watch = nullptr;
};

algo::OrderServices services(World& w) {
    algo::OrderServices s;
    s.orders = [&w]() -> algo::OrderKeeper* { return w.store; };
    s.validator = [&w] { return w.checks; };
    s.overallPosition = [](const std::string& account, const std::string& symbol, const std::string&) {
        algo::OverallPosition p;
        if (account == "u1-CS" && symbol == "600000.CS") {
            p.id = account + "_" + symbol;
            p.longAvailableQty = 1000;
        }
        return p;
    };
    s.toAccountId = [](const std::string& user, const std::string&, std::string& out) {
        if (user != "u1" && user != "u2") return static_cast<int32_t>(Tavrin::ENO_ACCOUNT_USER_NOT_EXISTS);
        out = user + "-CS";
        return 0;
    };
    s.accountIdsOfUser = [](const std::string& user) { return std::vector<std::string>{user + "-CS"}; };
    return s;
}

World& world() {
    static World made = [] {
        algo::DataBase db = basedata_fixture::makeDataBase();
        for (algo::RefData& r : db.refDatas) {
            if (r.marketName == "CS") r.lotSize = 100;
        }
        algo::RefDataManager::getInstance()->setRefData(db.refDatas);
        algo::MarketSessionManager::getInstance()->setData(db.marketSessions, db.tradingDays);
        algo::GlobalConfig::getInstance()->setRunMode(0);
        algo::ResContainer* record = algo::ResManager::getInstance()->add(kResName);
        record->clock->setMode(algo::Clock::kSimulated);
        record->clock->setTime(nowMs());
        static World* self = new World;  // the services reach the world through it
        self->hub = algo::getRemoteSessionServer(kResName);
        self->hub->setSingleMode(true);
        algo::AccountLookup accounts;
        accounts.toAccountId = [](const std::string& user, const std::string&, std::string& out) {
            out = user + "-CS";
            return 0;
        };
        accounts.ownerOf = [](const std::string& account) { return account.substr(0, account.find('-')); };
        self->store = new algo::OrderManager(kResName, algo::OrderManager::Wiring{accounts, [] { return self->router; }});
        self->checks = new algo::OrderValidator(kResName, services(*self));
        self->router = new algo::DownStreamManager(kResName, services(*self));
        __lsan_ignore_object(self->store);
        __lsan_ignore_object(self->checks);
        __lsan_ignore_object(self->router);
        kiv::ObjectFactoryMgr<algo::IDownStreamAdaptor>::getInstance()->registerCreator(
            "CSBackTestDailyBarAdaptor", [] {
                adaptor = new ScriptedAdaptor;
                return adaptor;
            });
        if (!self->checks->init()) fail();
        if (!self->router->init(algo::DownStreamConf{{"CS"}, 86400}) || adaptor == nullptr) fail();
        self->watch = new Watch;
        kiv::IEventListenerPtr watch(self->watch);
        for (int32_t id : {algo::EN_ORDER_UPDATE, algo::EN_ORDER_NEW_RSP, algo::EN_ORDER_AMEND_RSP,
                           algo::EN_ORDER_CANCEL_RSP}) {
            self->hub->subscribe(watch, id, "", 0, "");
        }
        return *self;
    }();
    return made;
}

// Sessions: 0 in process (trusted); 7 a session of "u1"; 9 a session of "u2".
struct Origin {
    uint32_t client;
    const char* user;
};
const Origin kOrigins[] = {{0, "u1"}, {7, "u1"}, {9, "u2"}};

std::string pickOrderId(Bytes& in) {
    const uint8_t pick = in.byte();
    if (pick % 8 == 0 || orderIds.empty()) return pick % 2 ? "no-such-order" : "";
    return orderIds[pick % orderIds.size()];
}

kiv::EventPtr makeRequest(int32_t id, Bytes& in, int serial) {
    const Origin origin = kOrigins[in.byte() % 3];
    kiv::EventPtr event = kiv::createEvent(id, "", origin.user);
    event->setUserId(origin.user);
    event->setClientId(origin.client);
    event->setSeqId("r" + std::to_string(serial));
    if (id == algo::EN_ORDER_NEW_REQ) {
        algo::OrderNewReq req;
        req.symbol = kSymbols[in.byte() % 6];
        req.side = in.byte() % 4;
        req.positionEffect = in.byte() % 5;
        req.orderType = in.byte() % 4;
        req.qty = in.number(100);
        req.price = in.number(0.1);
        req.strategyId = in.byte() % 2 ? "S1" : "";
        event->setObject(req);
    } else if (id == algo::EN_ORDER_AMEND_REQ) {
        algo::OrderAmendReq req;
        req.orderId = pickOrderId(in);
        req.price = in.number(0.1);
        req.qty = in.number(100);
        event->setObject(req);
    } else {
        algo::OrderCancelReq req;
        req.orderId = pickOrderId(in);
        event->setObject(req);
    }
    return event;
}

size_t workingCount(World& w) {
    return w.store->getAccountOrderCount("u1-CS") + w.store->getAccountOrderCount("u2-CS");
}

void checkState(World& w) {
    size_t unfinished = 0;
    for (const std::string& id : orderIds) {
        const algo::OrderWrapperPtr order = w.store->getOrder(id);
        const bool pending = w.router->hasPendingNew(id) || w.router->hasPendingAmend(id) || w.router->hasPendingCancel(id);
        if (!order) {
            if (pending) fail();
            continue;
        }
        if (pending && algo::isFinalOrderStatus(order->order.ordStatus)) fail();
        if (!algo::isFinalOrderStatus(order->order.ordStatus)) {
            ++unfinished;
            const double qty = order->order.baseOrder.qty;
            if (!std::isfinite(qty) || qty <= 0) fail();
        }
    }
    for (const char* unknown : {"", "no-such-order"}) {
        if (w.router->hasPendingNew(unknown) || w.router->hasPendingAmend(unknown) || w.router->hasPendingCancel(unknown))
            fail();
    }
    if (workingCount(w) != unfinished) fail();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kiv::registerFrameworkEvents();
    algo::registerCatalogueEvents();
    algo::installEventNameConverters();
    algo::registerOrderValidators();
    algo::registerCommissionManagers();
    KIV_CATEGORY_SITE("logic").logger().setLevel(kiv::kLogError);  // the info trail only slows the search
    world();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World& w = world();
    Bytes in(data, size);
    input = &in;
    requests.clear();
    orderIds.clear();
    int serial = 0;
    for (int steps = 0; !in.empty() && steps < 128; ++steps) {
        const uint8_t op = in.byte() % 8;
        if (op <= 4) {  // requests are most of the traffic
            const int32_t id = op <= 1 ? algo::EN_ORDER_NEW_REQ : op <= 3 ? algo::EN_ORDER_CANCEL_REQ : algo::EN_ORDER_AMEND_REQ;
            kiv::EventPtr event = makeRequest(id, in, ++serial);
            Request& request = requests[event->getSeqId()];
            request.id = id;
            silentOnNew = false;
            if (event->getClientId() == 0) {
                w.hub->sendEvent(event);
            } else {
                w.hub->sendEvent(event, false, true, "");  // as the serving side publishes a session's event
            }
            if (request.rets.empty() && !(id == algo::EN_ORDER_NEW_REQ && silentOnNew)) fail();  // answered at once
            if (!request.rets.empty()) request.immediate = request.rets.back();
        } else if (op == 5) {
            const algo::OrderWrapperPtr order = algo::makeOrderWrapper(
                kSymbols[in.byte() % 6], algo::OS_BUY, algo::PS_LONG, algo::PE_OPEN, algo::OT_LIMIT, in.number(100),
                in.number(0.1), "u1", "u1-CS", "S1", nowMs(), kTradeDate, "");
            algo::RefData refData;
            if (algo::RefDataManager::getInstance()->getRefData(order->order.baseOrder.symbol, refData) == 0) {
                order->order.baseOrder.marketName = refData.marketName;
            }
            w.router->newOrder(order);
            note(order->order.baseOrder.id);
        } else if (op == 6) {
            const std::string id = pickOrderId(in);
            if (const algo::OrderWrapperPtr order = w.store->getOrder(id)) {
                kiv::RZ_ThreadRecMutex::Lock guard(w.router->mutex());  // an adaptor's own thread would
                adaptor->unprompted(order);
            }
        } else {
            w.router->doDailySettlement();
        }
        checkState(w);
    }
    w.router->doDailySettlement();
    checkState(w);
    if (w.router->pendingCount() != 0 || workingCount(w) != 0) fail();
    for (const auto& [seq, request] : requests) {
        if (request.id == algo::EN_ORDER_NEW_REQ) {
            if (!request.final) fail();
        } else if (request.rets.size() != (request.immediate == 0 ? 2u : 1u)) {
            fail();  // an accepted amend or cancel is settled by a report; a refused one is not
        }
    }
    w.store->clear();
    input = nullptr;
    return 0;
}
