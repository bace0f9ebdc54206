/*
 * Builds a real cache on disk for the bar tests and encodes, decodes and records the quotes that
 * pass through replay. The FilledCache constructor saves three sets of minute bars into one table,
 * and tests read them through table(). reopen() lets a test alter the files in between, after
 * which helpers must be fetched again. Quotes made by MemorySource::quotes in binary form are read
 * back by decodeQuote; its tick form is CSV text and is not.
 */
#include "replay_test_util.h"

#include <gtest/gtest.h>

#include "framework/codec/zel_stream.h"
#include "store/table_manager.h"
#include "store_test_util.h"

namespace replay_test {

namespace {

// Registers the environment during static initialisation, before main runs the tests; the pointer
// itself is never read.
[[maybe_unused]] const auto* const kEnvironment = store_test::registerEnvironment();

}  // namespace

CacheOption FilledCache::option(const std::string& path) {
    CacheOption option;
    option.path = path;
    option.db.write_buffer_size = 1 << 20;
    option.db.block_cache_size = 1 << 20;
    return option;
}

void FilledCache::reopen(const std::function<void(const std::string& folder)>& change) {
    // Flushing first puts the rows into table files, where the change can reach them. The reset
    // closes the store only if nobody else still holds the pointer given out by cache().
    cache_->flush();
    cache_.reset();
    change(dir_ / "cache");
    cache_ = std::make_shared<Tavrin::LocalCacheProxy>(market_fixture::factors(), option(dir_ / "cache"));
    EXPECT_EQ(cache_->open(), 0);
}

FilledCache::FilledCache() {
    cache_ = std::make_shared<Tavrin::LocalCacheProxy>(market_fixture::factors(), option(dir_ / "cache"));
    EXPECT_EQ(cache_->open(), 0);
    for (const std::string& symbol : {market_fixture::kStockA, market_fixture::kStockB}) {
        algo::KBarGroup minutes;
        minutes.bars = market_fixture::minuteBars(symbol);
        EXPECT_EQ(cache_->save_data(kMinuteTable, 2, 1, minutes), 0);
    }
    // The first stock's bars again under the 16-byte symbol, giving a 17-byte symbol cut to its
    // key length rows to find.
    algo::KBarGroup longOnes;
    for (algo::KBar bar : market_fixture::minuteBars(market_fixture::kStockA)) {
        bar.symbol = kShortLong;
        longOnes.bars.push_back(bar);
    }
    EXPECT_EQ(cache_->save_data(kMinuteTable, 2, 1, longOnes), 0);
}

FilledCache::~FilledCache() { cache_.reset(); }

std::shared_ptr<tsb::TableHelper> FilledCache::table(const std::string& name) const {
    tsb::TableManager manager(cache_->get_store());
    return manager.getTableHelper(name);
}

algo::Quote decodeQuote(const std::string& line) {
    algo::Quote quote;
    kiv::ZelInputStream is(line.data(), line.size());
    quote.readFrom(is);
    return quote;
}

}  // namespace replay_test

#include "engine/store/csv_format.h"
#include "tavrin/time_util.h"

namespace replay_test {

std::shared_ptr<MemorySource> MemorySource::quotes(const std::string& symbol, const std::vector<int64_t>& times,
                                                   bool tick) {
    std::vector<std::pair<std::string, int64_t>> records;
    for (int64_t t : times) {
        algo::Quote q;
        q.symbol = symbol;
        q.timeExch = q.timeStamp = t;
        q.close = 10;
        if (tick) {
            records.emplace_back(algo::CSVFormat::serialize(q), t);
        } else {
            kiv::ZelOutputStream<kiv::BufferWriterString> os;
            q.writeTo(os);
            records.emplace_back(os.takeBuffer(), t);
        }
    }
    return std::make_shared<MemorySource>(symbol, std::move(records), tick);
}

bool RecordingSender::onQuoteGroupEnd(int64_t timeMs) {
    // Characters 9 to 14 of the time text are HHMMSS, so 10:01 gives "E@100100".
    seen.push_back("E@" + Tavrin::TimeUtil::ms_to_time_string(timeMs).substr(9, 6));
    return true;
}

}  // namespace replay_test
