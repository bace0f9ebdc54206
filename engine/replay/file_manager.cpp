/*
 * Turns a list of symbols, bar intervals and one trade day into the replay sources that hold their
 * records. Tick intervals lead to one tick source per symbol; bar intervals go either to the store
 * proxy, which returns compressed groups, or to per-symbol bar tables, depending on the bar source
 * set by init. init must therefore run before sources are requested. Most failures are logged and
 * shorten the returned list instead of raising, while a tick or table source that could not read
 * stays in the list and carries its own failure.
 */
#include "engine/replay/file_manager.h"

#include "data/bar/inner_kbar_api.h"
#include "data/startup/global_registry.h"
#include "engine/replay/replay_sources.h"
#include "engine/store/kbar_rocks_manager.h"
#include "engine/store/kbar_rocks_proxy.h"
#include "framework/base/rz_time_provider.h"
#include "framework/log/rz_log.h"
#include "framework/util/compress_util.h"
#include "framework/util/rz_util.h"

namespace algo {

namespace {

int64_t nowMs() { return kiv::RZ_TimeProvider::getInstance()->nowMs(); }

std::string joined(const std::vector<std::string>& symbols) {
    std::string out;
    for (const std::string& s : symbols) out += s + " ";
    return out;
}

// The data api is tested before its bar member, as a process may run without either.
bool registryHasBarApi() {
    auto& registry = Tavrin::GlobalRegistry::instance();
    return registry.dataApi && registry.dataApi->kbar;
}

// The data module's bar tables, when the process's registry has started one.
std::shared_ptr<tsb::TableHelper> registryBarTable(const std::string& symbol, int seconds) {
    if (!registryHasBarApi()) return nullptr;
    auto& registry = Tavrin::GlobalRegistry::instance();
    auto inner = Tavrin::InnerKbarApi::get_inner_api(registry.dataApi->kbar);
    return inner ? inner->get_kbar_helper(symbol, seconds) : nullptr;
}

}  // namespace

bool FileManager::init(const KBarStoreConfig& config_) {
    config = config_;
    fileType = config.fileType;
    barSource = config.barSource;
    // Source 3 is refused outright. Source 2 needs the store proxy opened here; any other value
    // passes without one, and of those only 99 can later deliver bars, since createBarInterface
    // sends it to the tables.
    if (barSource == 3) return false;
    if (barSource == 2) {
        barProxy = std::make_shared<KBarRocksProxy>(
            KBarRocksManager::getInstance()->getKBarStore(), true);
        if (!barProxy->init(config.kbarDbName)) {
            KIV_CLOG("error", any) << "rocks proxy init failed!" << std::endl;
            return false;
        }
    }
    return true;
}

// A lookup set here takes the place of the registry entirely; while it is empty, the registry is
// asked.
void FileManager::setBarTableLookup(BarTableLookup lookup) { barTables = std::move(lookup); }

std::shared_ptr<tsb::TableHelper> FileManager::barTable(const std::string& symbol, int seconds) {
    return barTables ? barTables(symbol, seconds) : registryBarTable(symbol, seconds);
}

// Length of one bar in seconds, which selects the bar table: type 2 counts minutes, so interval 5
// gives 300; type 4 is ticks and has no length; the remaining types count days, so interval 1
// gives 86400.
int FileManager::intervalSeconds(const BarInterval& interval) {
    switch (interval.barType) {
        case 2:
            return interval.interval * 60;
        case 4:
            return 0;
        default:
            return interval.interval * 86400;
    }
}

// Checks the shape only, eight digits such as 20240102, not whether the calendar has that day.
// "2024-01-02" fails on its length.
bool FileManager::isValidTradeDate(const std::string& tradeDate) {
    if (tradeDate.size() == 8 && kiv::RZ_Util::isDigits(tradeDate)) return true;
    KIV_CLOG("logic", error) << "tradeDate is invalid:" << tradeDate << std::endl;
    return false;
}

bool FileManager::checkTradeDate(const std::string& tradeDate) {
    if (isValidTradeDate(tradeDate)) return true;
    KIV_CLOG("logic", error) << "unvalid tradedate !" << tradeDate << std::endl;
    KIV_CLOG("error", any) << "unvalid tradedate !" << tradeDate << std::endl;
    return false;
}

FileInterfaceList FileManager::getFileInterface(const std::vector<std::string>& symbols,
                                                const std::vector<BarInterval>& intervals,
                                                const std::string& tradeDate) {
    const int64_t start = nowMs();
    // A flag instead of a list: however many tick intervals are asked for, each symbol's ticks are
    // loaded once. Bar intervals are all kept, so a repeated one yields its sources twice.
    bool ticks = false;
    std::vector<BarInterval> bars;
    for (const BarInterval& interval : intervals) {
        if (interval.barType == 4) {
            ticks = true;
        } else {
            bars.push_back(interval);
        }
    }
    FileInterfaceList out;
    if (ticks) out = createTickInterfaceBat(symbols, tradeDate);
    // Bars are appended behind the ticks, so the list is grouped by kind and not ordered by time;
    // putting records in time order is left to the merge that drains the sources.
    if (!bars.empty()) {
        FileInterfaceList more = createBarInterfaceBat(symbols, bars, tradeDate);
        out.insert(out.end(), more.begin(), more.end());
    }
    KIV_CLOG("logic", info) << "total ifs size=" << out.size() << " ,elapse: " << nowMs() - start << std::endl;
    return out;
}

FileInterfaceList FileManager::createTickInterfaceBat(const std::vector<std::string>& symbols,
                                                      const std::string& tradeDate) {
    FileInterfaceList out;
    if (!checkTradeDate(tradeDate)) return out;
    for (const std::string& symbol : symbols) {
        // Null for an unsupported file type, hence the pointer test before the source is asked
        // anything.
        FileInterfacePtr source = createTickInterface(symbol, tradeDate);
        // A source that could not read is kept: the merge reports it instead of a day without it.
        if (source && (source->hasMore() || !source->readFailure().empty())) out.push_back(source);
    }
    return out;
}

FileInterfacePtr FileManager::createTickInterface(const std::string& symbol, const std::string& tradeDate) {
    if (fileType != 2) {
        KIV_CLOG("error", any) << "unsupport file type!" << std::endl;
        return nullptr;
    }
    auto source = std::make_shared<FileRocksDBTick>(symbol, tradeDate);
    source->init("");
    return source;
}

FileInterfaceList FileManager::createBarInterfaceBat(const std::vector<std::string>& symbols,
                                                     const std::vector<BarInterval>& intervals,
                                                     const std::string& tradeDate) {
    FileInterfaceList out;
    if (!checkTradeDate(tradeDate)) return out;
    for (const BarInterval& interval : intervals) {
        FileInterfaceList more = createBarInterface(symbols, interval, tradeDate);
        out.insert(out.end(), more.begin(), more.end());
    }
    return out;
}

FileInterfaceList FileManager::createBarInterface(const std::vector<std::string>& symbols,
                                                  const BarInterval& interval, const std::string& tradeDate) {
    // The table path checks the date again itself, while the proxy path below converts it straight
    // to a number and relies on createBarInterfaceBat having checked it.
    if (barSource == 99) return createSdkBarInterfaceBat(symbols, interval, tradeDate);
    const int64_t start = nowMs();
    FileInterfaceList out;
    if (!barProxy) {
        KIV_CLOG("logic", error) << "unkown kbar proxy!" << std::endl;
        KIV_CLOG("error", any) << "unkown kbar proxy!" << std::endl;
    } else {
        KBarList list;
        // One load covers all symbols for this interval, so a failed load leaves the interval
        // without any source; the other intervals are still tried by the caller.
        const int32_t rc = barProxy->loadTradeDayBarSet(kiv::RZ_Util::fromString<int>(tradeDate), interval.barType,
                                                        interval.interval, symbols, list, 0);
        if (rc != 0) {
            KIV_CLOG("logic", error) << "kbar proxy read failed!ret =" << rc << "|tradeDate=" << tradeDate << "|"
                                     << interval.writeToJsonString() << "|symbols=" << joined(symbols) << std::endl;
            KIV_CLOG("error", any) << "kbar proxy read failed!ret =" << rc << "|tradeDate=" << tradeDate << "|"
                                   << interval.writeToJsonString() << "|symbols=" << joined(symbols) << std::endl;
            return out;
        }
        for (const std::string& compressed : list.binBuf) {
            std::string bytes;
            // A group that can't be decompressed ends the interval with the sources built so far:
            // if the second of three fails, one source is returned.
            if (!kiv::CompressUtil::lz4Uncompress(compressed.data(), compressed.size(), bytes)) {
                KIV_CLOG("logic", error) << "kbar proxy uncompree failed!|tradeDate=" << tradeDate
                                         << interval.writeToJsonString() << "|symbols=" << joined(symbols)
                                         << std::endl;
                KIV_CLOG("error", any) << "kbar proxy uncompree failed!|tradeDate=" << tradeDate
                                       << interval.writeToJsonString() << "|symbols=" << joined(symbols) << std::endl;
                return out;
            }
            auto source = std::make_shared<FileGroupBin>();
            // FileGroupBin raises on a group it can't accept. Catching it per group drops just
            // that group and goes on with the next, unlike a failed decompression, which stops the
            // loop.
            try {
                source->init(bytes);
            } catch (const std::exception& e) {
                KIV_CLOG("error", any) << "bad bar group record left out|tradeDate=" << tradeDate << "|" << e.what()
                                       << std::endl;
                continue;
            }
            // Reached only after init succeeded, so a half-read group never enters the list.
            out.push_back(source);
        }
    }
    KIV_CLOG("logic", info) << " symbols.size=" << symbols.size() << "|barInterval=" << interval.writeToJsonString()
                            << "|tradeDate=" << tradeDate << "|size = " << out.size()
                            << "|elapse=" << nowMs() - start << std::endl;
    return out;
}

FileInterfaceList FileManager::createSdkBarInterfaceBat(const std::vector<std::string>& symbols,
                                                        const BarInterval& interval, const std::string& tradeDate) {
    FileInterfaceList out;
    if (!checkTradeDate(tradeDate)) return out;
    // Worked out once, as the length and the day are the same for every symbol of the call. A tick
    // interval would give 0 here, but getFileInterface has already sent those to the tick path.
    const int seconds = intervalSeconds(interval);
    const int32_t date = kiv::RZ_Util::fromString<int>(tradeDate);
    // Without a lookup and without a registry api no symbol could get a table, so this is logged
    // once for the whole call and not per symbol.
    if (!barTables && !registryHasBarApi()) {
        KIV_CLOG("error", any) << "no bar api: no local bars|tradeDate=" << tradeDate << std::endl;
        return out;
    }
    for (const std::string& symbol : symbols) {
        auto source = std::make_shared<FileTsbSDK>(symbol, seconds, date, barTable(symbol, seconds));
        source->init("");
        // A source with no bars for the day is dropped, unless it is empty because its read
        // failed; that one is kept so that whoever drains it can tell a failed read from a day
        // without bars.
        if (source->hasMore() || !source->readFailure().empty()) out.push_back(source);
    }
    return out;
}

}  // namespace algo
