// Records of the engine's local bar and quote store as they come off disk. The first byte
// picks the target:
//   0  a bar record through CSVFormat::doubleString2Bar
//   1  a tick record through CSVFormat::doubleString2Quote
//   2  one record written under a key of the input into every table of a real store, then
//      read back by each loader and query (the keys split at "_", the values decoded)
// then a symbol and a time text (each a length byte and its bytes), then the value. A record
// that decodes must encode and decode to the same fields; no input may crash, hang or size an
// allocation beyond what its bytes hold.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "engine/refdata/ref_data.h"
#include "engine/store/csv_format.h"
#include "engine/store/kbar_rocks_manager.h"
#include "engine/store/kbar_rocks_proxy.h"
#include "store/rocks_wrapper.h"

namespace {

struct Input {
    std::string symbol;
    std::string time;
    std::string value;
};

// A length byte and that many bytes (fewer when the input ends).
std::string take(const uint8_t*& data, size_t& size) {
    if (size == 0) return std::string();
    const size_t length = std::min<size_t>(data[0], size - 1);
    std::string out(reinterpret_cast<const char*>(data + 1), length);
    data += 1 + length;
    size -= 1 + length;
    return out;
}

void barRecord(const Input& in) {
    algo::KBar bar;
    if (!algo::CSVFormat::doubleString2Bar(in.value, in.time, in.symbol, bar)) return;
    algo::KBar again;
    if (!algo::CSVFormat::doubleString2Bar(algo::CSVFormat::bar2DoubleString(bar), in.time, in.symbol, again) ||
        again.writeToJsonString() != bar.writeToJsonString()) {
        std::abort();
    }
}

void tickRecord(const Input& in) {
    algo::Quote quote;
    if (!algo::CSVFormat::doubleString2Quote(in.value, in.time, in.symbol, quote)) return;
    if ((quote.bids.size() + quote.asks.size()) * 16 > in.value.size()) std::abort();
    algo::Quote again;
    if (!algo::CSVFormat::doubleString2Quote(algo::CSVFormat::quote2DoubleString(quote), in.time, in.symbol, again) ||
        again.writeToJsonString() != quote.writeToJsonString()) {
        std::abort();
    }
}

// One store for the whole run, in a directory of its own, held by the store manager, which
// closes it at exit before the directory goes.
std::string& storeDir() {
    static std::string dir;
    return dir;
}

void removeStoreDir() {
    std::error_code ignored;
    std::filesystem::remove_all(storeDir(), ignored);
}

tsb::RocksWrapperPtr openStore() {
    std::string pattern = (std::filesystem::temp_directory_path() / "engine_store_fuzz_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    storeDir() = pattern;
    std::atexit(removeStoreDir);
    auto* manager = algo::KBarRocksManager::getInstance();
    if (manager->open(algo::KBarRocksManager::kBarSlot, pattern + "/db", tsb::RocksConfig()) != 0) std::abort();
    tsb::RocksWrapperPtr handle = manager->getHandle(algo::KBarRocksManager::kBarSlot);
    for (const char* table : {"t_kbar_1min", "t_kbar_day", "t_ceilfloor", "t_tick_20200103"}) {
        if (handle->createTable(table) != 0) std::abort();
    }
    algo::RefData ref;
    ref.symbol = "S.CS";
    ref.tradeMarket = "CS";
    algo::RefDataManager::getInstance()->setRefData({ref});
    return handle;
}

void storedRecord(const Input& in) {
    static const tsb::RocksWrapperPtr handle = openStore();
    const std::string key = in.symbol + (in.time.empty() ? std::string() : "_" + in.time);
    if (key.empty()) return;
    const char* tables[] = {"t_kbar_1min", "t_kbar_day", "t_ceilfloor", "t_tick_20200103"};
    for (const char* table : tables) handle->set(key, in.value, table);

    algo::KBarRocksProxy compressed(handle, true);
    algo::KBarRocksProxy realTime(handle, false);
    algo::KBarList list;
    realTime.loadTradeDayBarSet(20200103, algo::kBarKindMinute, 1, {"S.CS", in.symbol}, list, 0);
    compressed.loadTradeDayBarSet(20200103, algo::kBarKindDay, 0, {in.symbol}, list, 0);
    compressed.loadTradeDayBarSet(20200103, algo::kBarKindDay, 0, std::vector<std::string>(50, in.symbol), list, 0);
    std::string market;
    algo::getMarketBySymbol(in.symbol, market);
    algo::DailyBarsBySymbol daily;
    compressed.loadMulMarketDailyBar(0, 99999999, {"CS", market}, daily);
    algo::CeilFloorsBySymbol limits;
    compressed.loadMulMarketCeilFloor(0, 99999999, {"CS", market}, limits);
    algo::Quote quote;
    compressed.getLastQuote(20200103, "S", quote);
    compressed.getSettleQuote(20200103, in.symbol, quote);
    std::vector<std::string> symbols;
    compressed.getDailySymbols(20200103, algo::kBarKindDay, 0, symbols);
    std::map<std::string, int32_t> counts;
    compressed.getStatics(20200103, {"CS", market}, counts);

    for (const char* table : tables) handle->del(key, table);
    // Deleted keys would pile up in front of every scan: flushed tables get compacted, which
    // drops them.
    static int written = 0;
    if (++written % 128 == 0) {
        for (const char* table : tables) handle->flush(true, table);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t mode = data[0] % 3;
    ++data;
    --size;
    Input in;
    in.symbol = take(data, size);
    in.time = take(data, size);
    in.value.assign(reinterpret_cast<const char*>(data), size);
    switch (mode) {
        case 0: barRecord(in); break;
        case 1: tickRecord(in); break;
        default: storedRecord(in); break;
    }
    return 0;
}
