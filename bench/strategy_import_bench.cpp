// Importing a back-test result snapshot of about 20 MiB decompressed (mostly its order history)
// through the strategy manager's 675 handler, against the floor a developer would write by hand
// (no library does the import): LZ4 decompression plus decoding of the same bytes alone. The
// import adds the whole-snapshot checks, the id rewrite and the three rebuild events on a
// single-mode hub without subscribers. Bytes per second are of the decompressed snapshot.
//
//   build/bench/bench_strategy_import

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <stdlib.h>
#include <string>
#include <vector>

#include "common/eno_codes.h"
#include "common/start_logging.h"
#include "engine/account/user_account_manager.h"
#include "engine/base/engine_env.h"
#include "engine/execution/execution_manager.h"
#include "engine/res/global_config.h"
#include "engine/strategy/strategy_container.h"
#include "engine/strategy/strategy_manager.h"
#include "framework/codec/zel_stream.h"
#include "framework/event/event_req_rsp.h"
#include "framework/util/compress_util.h"
#include "protocol/backtest_pack.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"
#include "support/data/basedata_fixture.h"
#include "support/engine/idle_execution_manager.h"
#include "support/engine/strategy_books.h"

namespace {

// 20 MiB, or 20,971,520 bytes, counted on the encoded snapshot before compression.
constexpr size_t kTargetBytes = 20u << 20;

// Rebuilding an account succeeds without doing anything, so no account work enters the timed
// import.
class ImportAccounts : public strategy_books::AccountsDouble {
  public:
    using strategy_books::AccountsDouble::AccountsDouble;
    // Scans all records and returns copies of the accounts whose userId matches; an unknown user
    // gets an empty list.
    std::vector<algo::Account> getAccountsByUser(const std::string& userId) override {
        std::vector<algo::Account> out;
        for (const auto& [id, record] : records) {
            if (record->account.userId == userId) out.push_back(record->account);
        }
        return out;
    }
    int32_t rebuildAccount(const algo::Account&) override { return 0; }
};


// Builds a fully filled order that depends only on its arguments. Ids stay distinct across days as
// long as n is below 100000: day 3, n 42 gives "u1|300042O".
algo::OrderUpdate order(int day, int n) {
    algo::OrderUpdate update;
    algo::BaseOrder& base = update.order.baseOrder;
    base.id = "u1|" + std::to_string(day * 100000 + n) + "O";
    base.symbol = std::to_string(600000 + n % 100) + ".CS";
    base.userId = "u1";
    base.accountId = "u1-CS";
    base.strategyId = "BT-S";
    // The remainders vary the fields from one order to the next: n = 13 gives qty 100 + 6 * 100 =
    // 700, price 10.5 and side 2.
    base.qty = 100 + n % 7 * 100;
    base.price = 10.5 + n % 13;
    base.side = n % 2 + 1;
    update.order.cumQty = base.qty;
    update.order.ordStatus = 3;
    update.execType = 2;
    return update;
}

// Builds the snapshot of user u1. The account id and "BT-S" must match what order() writes, so
// that the order history refers to the account and strategy stored beside it.
algo::BackTestResultSnap bigSnapshot() {
    algo::BackTestResultSnap snap;
    algo::Account account;
    account.id = "u1-CS";
    account.userId = "u1";
    account.market = "CS";
    account.cashDeposited = account.startAccountValue = account.cash = 1000000;
    snap.accounts = {account};
    snap.strategy = strategy_books::internalInfo("u1", {"600000.CS"});
    snap.strategy.staticConf.id = "BT-S";
    // The copy has to come before the clear below, which empties the list it reads from.
    snap.strategy.staticConf.instruments = snap.strategy.dynamicRun.dynamicInsts;
    snap.strategy.dynamicRun.dynamicInsts.clear();
    // 64-bit on purpose: the last offset, 249 * 86400000 = 21513600000, does not fit in 32 bits.
    const int64_t dayMs = 86400000;
    for (int day = 0; day < 250; ++day) {
        algo::BTResultDetail detail;
        detail.date = strategy_books::kNowMs + day * dayMs;
        detail.totalAsset = 1000000 + day;
        snap.record.data.push_back(detail);
    }
    // Whole days of 400 orders until the encoded snapshot reaches the target size.
    const size_t perDay = [] {
        // Measures one day by encoding a snapshot that holds nothing but 400 orders, so the day
        // count follows the encoding if the order fields change.
        algo::BackTestResultSnap one;
        one.orders.resize(1);
        for (int n = 0; n < 400; ++n) one.orders[0].orders.push_back(order(0, n));
        kiv::ZelOutputStream<kiv::BufferWriterString> os;
        one.writeTo(os);
        return static_cast<size_t>(os.length);
    }();
    // The division rounds down, so one more day takes the total past the target: at 60000 bytes a
    // day, 349 days would fall short and 350 give 21000000.
    const size_t days = kTargetBytes / perDay + 1;
    for (size_t day = 0; day < days; ++day) {
        algo::BackTestOrderDaily daily;
        // Only 20 dates exist, so day 20 carries 20210104 again; the order ids still differ
        // because they contain the day itself.
        daily.date = 20210104 + static_cast<int64_t>(day % 20);
        for (int n = 0; n < 400; ++n) daily.orders.push_back(order(static_cast<int>(day), n));
        snap.orders.push_back(std::move(daily));
    }
    return snap;
}

// Input shared by both benchmarks. The resource behind manager is never deleted, so the raw
// pointer stays usable until exit.
struct Fixture {
    algo::BackTestResultSnapBin bin;
    size_t decompressed = 0;
    algo::StrategyManager* manager = nullptr;
    std::string resName;
};

// Built once, by whichever benchmark asks first, and before its timed loop starts.
Fixture& fixture() {
    static Fixture made = [] {
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/tavrin_import_bench_XXXXXX";
        const char* dir = ::mkdtemp(pattern);
        if (dir == nullptr) std::abort();
        Tavrin::setup_logging(false, dir, "info");
        algo::registerCatalogueEvents();
        algo::RefDataManager::getInstance()->setRefData({basedata_fixture::instrument("600000.CS", "CS", "SSE", 20000101, 0)});
        algo::GlobalConfig::getInstance()->setRunMode(2);
        engine_fixture::installIdleExecutionManager();
        Fixture f;
        auto* res = new strategy_books::Resource("import-bench");
        f.resName = res->name;
        // The record holds raw pointers, so each old manager is deleted before its replacement is
        // stored. The accounts double goes in before the strategy manager is created and
        // initialised.
        delete res->record->userAccountManager;
        auto* accounts = new ImportAccounts(res->name);
        // The importing user differs from the snapshot's u1, so the ids in it have to be
        // rewritten.
        accounts->addUser("u2", strategy_books::kAllMarkets);
        res->record->userAccountManager = accounts;
        delete res->record->strategyManager;
        f.manager = new algo::StrategyManager(res->name);
        res->record->strategyManager = f.manager;
        algo::getRemoteSessionServer(res->name)->setSingleMode(true);
        if (!f.manager->init()) std::abort();
        const algo::BackTestResultSnap snap = bigSnapshot();
        if (!algo::packSnapshot(snap, f.bin)) std::abort();
        // Encoded a second time, uncompressed, only to learn the length that the throughput is
        // based on.
        kiv::ZelOutputStream<kiv::BufferWriterString> os;
        snap.writeTo(os);
        f.decompressed = os.length;
        return f;
    }();
    return made;
}

class Answer : public kiv::IEventListener {
  public:
    Answer() : kiv::IEventListener("Answer", false) {}
    void onEvent(const kiv::EventPtr& event) override {
        // The payload is read as a StrategyId only after a zero return code; on failure the id is
        // emptied.
        code = event->getObject<kiv::EVRsp>().ret;
        id = code == 0 ? event->getObject<algo::StrategyId>().id : std::string();
    }
    // Not zero before the first reply, so a first import that gets no answer aborts the run as
    // well.
    int32_t code = -1;
    std::string id;
};

void BM_ImportThroughHandler(benchmark::State& state) {
    Fixture& f = fixture();
    // Keeps the concrete type at hand for reading code and id, while the hub gets the same object
    // as a listener.
    kiv::RZ_AutoPtr<Answer> answer(new Answer());
    kiv::EventSubscription* hub = algo::getRemoteSessionServer(f.resName);
    hub->subscribe(kiv::IEventListenerPtr(answer.get()), algo::EN_STRATEGY_CREATE_INSTANCE_FROM_BACKTEST_RSP, "", 0, "");
    for (auto _ : state) {
        state.PauseTiming();
        kiv::EventPtr request = kiv::createReqEvent(algo::EN_STRATEGY_CREATE_INSTANCE_FROM_BACKTEST_REQ, "", "u2", "");
        request->setObject(f.bin);
        state.ResumeTiming();
        f.manager->processStrategyInstanceCreateFromBTEvent(request);
        state.PauseTiming();
        // Read without waiting: the hub is in single mode, so the reply is delivered during the
        // handler call.
        if (answer->code != 0) std::abort();
        // Undoes the import, untimed, so that strategies do not pile up over the iterations. Every
        // container is asked, since the reply gives only the strategy's id.
        for (algo::IStrategyContainer* container : f.manager->getContainers()) container->removeStrategy(answer->id);
        for (const std::string& market : strategy_books::kAllMarkets) f.manager->clearAccountStrategy("u2-" + market);
        // The timer has to be running again when the iteration ends.
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.decompressed));
}
BENCHMARK(BM_ImportThroughHandler)->Unit(benchmark::kMillisecond);

void BM_DecompressAndDecodeOnly(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        // Body and snapshot are created inside the loop, so allocating and freeing them counts
        // towards the time.
        std::string body;
        if (!kiv::CompressUtil::uncompress(kiv::CompressUtil::kLz4, f.bin.binBuf.data(), f.bin.binBuf.size(), body)) {
            std::abort();
        }
        algo::BackTestResultSnap snap;
        kiv::ZelInputStream is(body.data(), body.size());
        snap.readFrom(is);
        benchmark::DoNotOptimize(snap.orders.data());
    }
    // Uses the decompressed size, as the import does, so the two rates compare directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.decompressed));
}
BENCHMARK(BM_DecompressAndDecodeOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
