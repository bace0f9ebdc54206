// Catalogue events into an external strategy in a synchronous container on a single-mode hub.
// The first byte picks the run mode (0 or 2); then each event takes: an id from the table below,
// an origin (in process, two sessions of the owner "fz", a session of another user "ev"), a
// clock step, and payload bytes. Invariants after every event: procState stays within 0-5, a
// terminated strategy stays terminated (it is removed), nothing reaches the runtime while the
// gate is shut, and no instruction is executed for a session the strategy is not bound to.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <sanitizer/lsan_interface.h>

#include "common/eno_codes.h"
#include "engine/account/user_account_manager.h"
#include "engine/base/engine_env.h"
#include "engine/execution/execution_manager.h"
#include "engine/refdata/ref_data.h"
#include "engine/res/clock.h"
#include "engine/res/global_config.h"
#include "engine/res/res_manager.h"
#include "engine/strategy/external/external_strategy.h"
#include "engine/strategy/strategy_container.h"
#include "framework/event/event_listener.h"
#include "framework/event/framework_events.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"
#include "support/engine/idle_execution_manager.h"

namespace {

// Starting value of two clocks: the resource's simulated clock, set once in world(), and the wall
// clock of each input, which the event loop moves forward.
constexpr int64_t kNowMs = 1609725600000;
const char* const kResName = "fuzz-external";
// The first three symbols get reference data in world(); "X.NONE" and the empty string get none.
// Bytes::symbol() takes its index modulo a literal 5, so that number has to change together with
// this table.
const char* const kSymbols[] = {"600000.CS", "600001.CS", "RB2103.CF", "X.NONE", ""};

// Turns the input into values without a failure path: a read past the end gives 0, so an event cut
// short by the end of the input is still built, with zeros in its remaining fields. The buffer is
// borrowed and must outlive the reader.
class Bytes {
  public:
    Bytes(const uint8_t* data, size_t size) : data(data), size(size) {}
    bool empty() const { return at >= size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    // One byte is signed and weighs 100, the other is added unsigned, so results run from -12800
    // to 12955 and callers get negative values too.
    int64_t number() { return static_cast<int8_t>(byte()) * 100 + byte(); }
    std::string symbol() { return kSymbols[byte() % 5]; }
    std::string text() {
        std::string out;
        // The length is 0 to 5, and the loop also stops where the input ends, so text is shortened
        // there rather than padded with zero bytes. The bytes are arbitrary and need not be
        // printable.
        for (size_t n = byte() % 6; n > 0 && !empty(); --n) out.push_back(static_cast<char>(byte()));
        return out;
    }

  private:
    const uint8_t* data;
    size_t size;
    size_t at = 0;
};

// Stands in for the resource's account manager so that "fz" is the one user with accounts. A
// symbol lookup finds the market first and then shares the by-market path, so both apply the same
// user check.
class FuzzAccounts : public algo::UserAccountManager {
  public:
    using algo::UserAccountManager::UserAccountManager;
    int32_t toAccountId(const std::string& userId, const std::string& symbol, std::string& out) override {
        algo::RefData refData;
        const int32_t code = algo::RefDataManager::getInstance()->getRefData(symbol, refData);
        // A failed reference-data lookup returns its own code before the user is looked at. On
        // success the market completes the id: "600000.CS" has market "CS", which gives "fz-CS".
        return code != Tavrin::ENO_SUCC ? code : toAccountIdByMarket(refData.marketName, userId, out);
    }
    int32_t toAccountIdByMarket(const std::string& market, const std::string& userId, std::string& out) override {
        // On refusal the output string is left as the caller passed it.
        if (userId != "fz") return Tavrin::ENO_ACCOUNT_USER_NOT_EXISTS;
        out = userId + "-" + market;
        return Tavrin::ENO_SUCC;
    }
    int32_t queryAccount(const std::string& accountId, algo::AccountWrapperPtr& out) override {
        // Builds a new account on each query with the same starting values, whatever the id, so no
        // query fails and none depends on an earlier input.
        out = algo::AccountWrapper::create("fz", accountId, "", "CNY", 1000000, kNowMs);
        return Tavrin::ENO_SUCC;
    }
};

// Counts what reaches the execution manager; nothing else.
class CountingManager : public engine_fixture::IdleExecutionManager {
  public:
    // A call counts once however many instructions the vector holds; the event loop compares the
    // count before and after an event and needs no exact number.
    int32_t executePositionInstructions(const std::vector<algo::PositionInstruction>&) override {
        ++*placed;
        return 0;
    }
    void executePositionPercentInstruction(const algo::PositionPercentInstruction&) override { ++*placed; }
    void excuteOrderQtyInstruction(const algo::OrderQtyInstruction&) override { ++*placed; }
    void excuteValueInstruction(const algo::OrderValueInstruction&) override { ++*placed; }
    void excuteNakedOrder(const algo::OrderQtyInstruction&) override { ++*placed; }
    void executeOrderCancelInstruction(const algo::OrderCancelInstruction&) override { ++*placed; }
    // The overrides dereference this without a check, so it must be set before a strategy gets the
    // manager. It points at a local of the fuzz entry point, so no instruction may arrive after
    // that function returns.
    int64_t* placed = nullptr;
};

// The strategy of the input being run, null between inputs. GateWatch is subscribed once for the
// whole process and finds the present strategy through this pointer, so it has to be cleared as
// soon as the container has removed the strategy.
algo::ExternalStrategy* current = nullptr;

// Sees everything the strategy forwards, on the strategy's own thread (single mode).
class GateWatch : public kiv::IEventListener {
  public:
    GateWatch() : kiv::IEventListener("GateWatch", false) {}
    void onEvent(const kiv::EventPtr&) override {
        // Null while makeStrategy() runs, because the assignment happens only after it returns;
        // events forwarded during set-up are therefore not judged.
        if (current == nullptr) return;
        const int32_t state = current->getProcState();
        // The gate counts as open in these two states only. Aborting makes the fuzzer report the
        // input as a crash.
        if (state != algo::SPS_RUNNING && state != algo::SPS_PENDING_RUN) std::abort();
    }
};

struct World {
    algo::StrategySynContainer* container = nullptr;
    kiv::EventSubscription* hub = nullptr;
};

// Built on the first input and kept for the process, so the container, the hub and the reference
// data are shared by all inputs. Each input must therefore leave the container empty.
World& world() {
    static World made = [] {
        std::vector<algo::RefData> refDatas;
        for (const char* symbol : {"600000.CS", "600001.CS", "RB2103.CF"}) {
            algo::RefData refData;
            refData.symbol = symbol;
            // The market is what follows the first dot: in "600000.CS" the dot is at 6, so the
            // text from 7 on is "CS".
            refData.marketName = std::string(symbol).substr(std::string(symbol).find('.') + 1);
            refData.tradeMarket = refData.marketName;
            refDatas.push_back(refData);
        }
        algo::RefDataManager::getInstance()->setRefData(refDatas);
        algo::ResContainer* record = algo::ResManager::getInstance()->add(kResName);
        delete record->userAccountManager;  // replaced before any use
        record->userAccountManager = new FuzzAccounts(kResName);
        // The object is kept until the process ends, so the leak check is told to skip it.
        __lsan_ignore_object(record->userAccountManager);
        record->clock->setMode(algo::Clock::kSimulated);
        record->clock->setTime(kNowMs);
        World w;
        w.hub = algo::getRemoteSessionServer(kResName);
        // The event loop inspects the strategy right after each sendEvent(), which is meaningful
        // only if the event has been handled by the time that call returns.
        w.hub->setSingleMode(true);
        w.container = new algo::StrategySynContainer("container-fuzz", kResName);
        __lsan_ignore_object(w.container);
        w.container->init();
        kiv::IEventListenerPtr watch(new GateWatch);
        // Both ends are included, and the ids are taken to be contiguous: an outgoing id defined
        // outside this range would pass without the gate check.
        for (int32_t id = algo::EN_EXTERNAL_OUT_EXECUTE; id <= algo::EN_EXTERNAL_OUT_FIRST_QUOTE; ++id) {
            w.hub->subscribe(watch, id, "S1", 0, "");
        }
        return w;
    }();
    return made;
}

// An input byte modulo the table size picks the entry: with 31 entries, bytes 15 and 46 both give
// EN_EXTERNAL_IN_READY. Inserting or reordering entries changes what saved inputs mean.
const int32_t kIds[] = {
    algo::EN_STRATEGY_TIMER, algo::EN_STRATEGY_START_REQ, algo::EN_STRATEGY_PAUSE_REQ, algo::EN_STRATEGY_STOP_REQ,
    algo::EN_STRATEGY_TERMINATE_REQ, algo::EN_STRATEGY_STATIC_CONF_AMEND_REQ,
    algo::EN_STRATEGY_DYNAMIC_PARAM_AMEND_REQ, algo::EN_STRATEGY_GET_INFO_BY_ID_REQ, algo::EN_STRATEGY_CLEAR_FLAG_REQ,
    algo::EN_SETTLE_MODULE_REQ, algo::EN_QUOTE, algo::EN_QUOTE_EX, algo::EN_ORDER_UPDATE,
    algo::EN_ACCOUNT_UPDATE_ACCOUNT, algo::EN_POSITION_OVERALL_UPDATE_POSID, algo::EN_EXTERNAL_IN_READY,
    algo::EN_EXTERNAL_IN_HEARTBEAT, algo::EN_EXTERNAL_IN_POSITION_INSTRUCTION, algo::EN_EXTERNAL_IN_EXECUTE_FINISH,
    algo::EN_EXTERNAL_IN_CUSTOM_MSG, algo::EN_EXTERNAL_IN_FOCUS_SYMBOL, algo::EN_EXTERNAL_IN_FOCUS_SYMBOL_END,
    algo::EN_EXTERNAL_IN_ORDER_QTY_INSTRUCTION, algo::EN_EXTERNAL_IN_ORDER_VALUE_INSTRUCTION,
    algo::EN_EXTERNAL_IN_ORDER_PERCENT_INSTRUCTION, algo::EN_EXTERNAL_IN_ORDER_CANCEL_INSTRUCTION,
    algo::EN_EXTERNAL_IN_POSITION_PERCENT_INSTRUCTION, algo::EN_STRATEGY_GET_INIT_INFO_BY_ID_REQ,
    algo::EN_STRATEGY_SET_DATA_REQ, algo::EN_STRATEGY_CLOSE_REQ, kiv::EN_CLIENT_CLOSE,
};

// Sessions: 0 in process; 7 and 8 the owner's; 9 another user's.
struct Origin {
    uint32_t client;
    const char* user;
};
const Origin kOrigins[] = {{0, ""}, {7, "fz"}, {8, "fz"}, {9, "ev"}};

// Gives the event the payload type that belongs to its id. The symbol byte is read first for every
// id, even where it goes unused, so each event starts with the same four bytes: id, origin, clock
// step, symbol.
void fillPayload(const kiv::EventPtr& event, Bytes& in) {
    const std::string symbol = in.symbol();
    switch (event->getEName()) {
        case algo::EN_QUOTE:
        case algo::EN_QUOTE_EX: {
            algo::Quote quote;
            quote.symbol = symbol;
            quote.bid = static_cast<double>(in.number()) / 10;
            // The bid lies between -1280.0 and 1295.5, so zero and negative prices occur, while
            // the ask stays above the bid.
            quote.ask = quote.bid + 0.1;
            quote.last = quote.close = quote.bid;
            quote.settle = static_cast<double>(in.number()) / 10;
            quote.tradeDate = 20210104 + in.byte() % 3;
            quote.timeSpan = in.byte() % 2 == 0 ? 0 : 60000;
            event->setObject(quote);
            // The symbol goes into the tag as well as the payload, so the two agree.
            event->getTag() = symbol;
            break;
        }
        case algo::EN_ORDER_UPDATE: {
            algo::OrderUpdate update;
            update.order.baseOrder.symbol = symbol;
            update.order.baseOrder.id = in.text();
            // Values 0 to 13 are cast straight to the status type, in any order, so an order may
            // jump between statuses without a sensible history.
            update.order.ordStatus = static_cast<decltype(update.order.ordStatus)>(in.byte() % 14);
            update.hasExecution = in.byte() % 2 == 0;
            // Copied first so that the execution has the order's symbol and id; placed after the
            // next lines, this would overwrite the side, effect, quantity and price set there.
            update.execution.baseOrder = update.order.baseOrder;
            update.execution.baseOrder.positionSide = in.byte() % 3;
            update.execution.baseOrder.positionEffect = in.byte() % 3;
            update.execution.baseOrder.qty = static_cast<double>(in.byte());
            update.execution.baseOrder.price = static_cast<double>(in.number()) / 10;
            event->setObject(update);
            break;
        }
        case algo::EN_STRATEGY_STATIC_CONF_AMEND_REQ: {
            algo::StrategyStaticConf conf;
            conf.commission = static_cast<double>(in.byte()) / 1000;
            // Zero to two entries, which may carry the same bar type.
            for (size_t n = in.byte() % 3; n > 0; --n) {
                conf.gran.emplace_back();
                conf.gran.back().barType = in.byte() % 6;
            }
            event->setObject(conf);
            break;
        }
        case algo::EN_STRATEGY_DYNAMIC_PARAM_AMEND_REQ: {
            algo::StrategyDynamicParam param;
            // At most five arbitrary bytes, so the text is often not valid JSON.
            param.analyzerParams["ma"].customJson = in.text();
            event->setObject(param);
            break;
        }
        case algo::EN_SETTLE_MODULE_REQ: {
            algo::SettleModule module;
            // "S1" is the strategy under test and "S2" one that is not in the container. The tag
            // is built from the same key, so tag and payload name the same module.
            module.moduleKey = in.byte() % 2 == 0 ? "S1" : "S2";
            module.tradeDate = 20210104 + in.byte() % 3;
            event->setObject(module);
            event->getTag() = "SETTLE-STRATEGY" + module.moduleKey;
            break;
        }
        case algo::EN_EXTERNAL_IN_READY: {
            algo::EVExternalReady ready;
            ready.processId = in.number();
            event->setObject(ready);
            break;
        }
        case algo::EN_EXTERNAL_IN_POSITION_INSTRUCTION: {
            algo::PositionInstruction instruction;
            instruction.symbol = symbol;
            instruction.qty = static_cast<double>(in.number());
            event->setObject(instruction);
            break;
        }
        case algo::EN_EXTERNAL_IN_ORDER_QTY_INSTRUCTION: {
            algo::OrderQtyInstruction instruction;
            instruction.symbol = symbol;
            instruction.externalOrderID = in.text();
            event->setObject(instruction);
            break;
        }
        case algo::EN_EXTERNAL_IN_ORDER_VALUE_INSTRUCTION: {
            algo::OrderValueInstruction instruction;
            instruction.symbol = symbol;
            instruction.externalOrderID = in.text();
            event->setObject(instruction);
            break;
        }
        case algo::EN_EXTERNAL_IN_CUSTOM_MSG: {
            algo::EVExternalMsg message;
            message.msg = in.text();
            event->setObject(message);
            break;
        }
        case algo::EN_EXTERNAL_IN_FOCUS_SYMBOL: {
            algo::StrategyFocusInstruments focus;
            // Up to three symbols, possibly repeated, empty or without reference data.
            for (size_t n = in.byte() % 4; n > 0; --n) focus.symbols.push_back(in.symbol());
            focus.analyzerSymbols["ma"] = focus.symbols;
            event->setObject(focus);
            break;
        }
        case algo::EN_STRATEGY_SET_DATA_REQ: {
            algo::StrategyDataSetReq request;
            request.symbols = {symbol};
            event->setObject(request);
            break;
        }
        case algo::EN_STRATEGY_TERMINATE_REQ:
        case algo::EN_STRATEGY_START_REQ:
        case algo::EN_STRATEGY_PAUSE_REQ:
        case algo::EN_STRATEGY_STOP_REQ:
        case algo::EN_STRATEGY_CLEAR_FLAG_REQ:
        case algo::EN_STRATEGY_CLOSE_REQ: {
            algo::StrategyId id;
            id.id = "S1";
            // The id is fixed, so the request names the strategy under test; only the force flag
            // varies.
            id.forceTerminate = in.byte() % 2 == 0;
            event->setObject(id);
            break;
        }
        default:
            break;  // the id's default payload
    }
}

// Adds a fresh "S1" to the shared container. The strategy keeps both pointers, to the instruction
// count and to the wall clock, so it must be terminated before the caller's locals go out of
// scope.
algo::ExternalStrategy* makeStrategy(World& w, int64_t* placed, int64_t* wallMs) {
    algo::StrategyInfo info;
    info.staticConf.id = "S1";
    info.staticConf.userId = "fz";
    info.staticConf.type = algo::ST_SINGLE_EXTERNAL;
    info.staticConf.lang = algo::SL_CPLUS_INTERNAL;
    info.staticConf.remoteMode = true;
    algo::Instrument instrument;
    instrument.symbol = "600000.CS";
    info.dynamicRun.dynamicInsts.push_back(instrument);
    algo::StrategyData data(kResName);
    // Nothing in this set-up comes from the payload bytes, so a failure here points at the harness
    // and not at an event sequence.
    if (data.init(info, {}) != 0) std::abort();
    auto* manager = new CountingManager;
    manager->placed = placed;
    auto* strategy = new algo::ExternalStrategy(data, w.container, manager);
    // The lambda reads through the pointer on each call, so the loop can advance the time without
    // setting the clock again.
    strategy->setWallClock([wallMs] { return *wallMs; });
    if (w.container->addStrategy(strategy) != 0) std::abort();
    return strategy;
}

// The ids by which a session may raise the placed count. EN_EXTERNAL_IN_ORDER_PERCENT_INSTRUCTION
// is in kIds but not here, so an instruction placed while a session sends that id aborts the run.
bool isPlacing(int32_t id) {
    return id == algo::EN_EXTERNAL_IN_POSITION_INSTRUCTION || id == algo::EN_EXTERNAL_IN_POSITION_PERCENT_INSTRUCTION ||
           id == algo::EN_EXTERNAL_IN_ORDER_QTY_INSTRUCTION || id == algo::EN_EXTERNAL_IN_ORDER_VALUE_INSTRUCTION ||
           id == algo::EN_EXTERNAL_IN_ORDER_CANCEL_INSTRUCTION;
}

}  // namespace

// The fuzzer calls this once before the first input, so the event ids are registered before
// createEvent() is used.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kiv::registerFrameworkEvents();
    algo::registerCatalogueEvents();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World& w = world();
    Bytes in(data, size);
    // The mode is global and outlives the input, so it is set each time, and before the strategy
    // is created.
    algo::GlobalConfig::getInstance()->setRunMode(in.byte() % 2 == 0 ? 0 : 2);
    int64_t placed = 0;
    int64_t wallMs = kNowMs;
    current = makeStrategy(w, &placed, &wallMs);
    // The cap bounds the time one large input can take.
    for (int events = 0; !in.empty() && events < 256; ++events) {
        const int32_t id = kIds[in.byte() % (sizeof(kIds) / sizeof(kIds[0]))];
        const Origin origin = kOrigins[in.byte() % 4];
        // Moves forward by 0 to 25500 ms, never back.
        wallMs += in.byte() * 100;
        kiv::EventPtr event = kiv::createEvent(id, id == kiv::EN_CLIENT_CLOSE ? "" : "S1", origin.user);
        if (!event) continue;
        fillPayload(event, in);
        event->setClientId(origin.client);
        // Taken before sending, because the event may itself change the binding; the check below
        // needs the session that was bound when the event arrived.
        const std::string bound = current->getClientId();
        const int64_t before = placed;
        const bool wasTerminated = current->getState() == algo::SS_TERMINATED;
        if (origin.client == 0) {
            w.hub->sendEvent(event);
        } else {
            w.hub->sendEvent(event, false, true, "");  // as the serving side publishes a session's event
        }
        // The container holds one strategy per input, so a zero count means it is gone. This must
        // come before the checks below, which would otherwise use a removed object.
        if (w.container->getStrategyCount() == 0) {  // terminated and removed: final
            current = nullptr;
            break;
        }
        // A strategy may be seen as terminated before an event, but that event must then remove
        // it; still being in the container is a failure.
        if (wasTerminated) std::abort();
        const int32_t procState = current->getProcState();
        if (procState < algo::SPS_STOPPED || procState > algo::SPS_TERMINATE) std::abort();
        // In-process events are exempt, since the strategy has no session to compare for them. For
        // session 7 the bound id must read "7"; session 8 of the same owner does not qualify.
        if (placed != before && origin.client != 0) {
            // Only the bound session of the owner places orders (its READY binds; nothing else does).
            if (!isPlacing(id) || bound != std::to_string(origin.client)) std::abort();
        }
    }
    // An input that did not end the strategy ends it here, so that the next one can add "S1"
    // again. GateWatch still checks what is forwarded meanwhile, as the pointer is cleared
    // afterwards.
    if (current != nullptr) w.container->terminateStrategy("S1");
    current = nullptr;
    return 0;
}
