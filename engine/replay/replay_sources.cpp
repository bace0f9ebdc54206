/*
 * Turns stored ticks and bars into replay records, each with its time in milliseconds. The tick
 * source decodes straight from its iterator, one row per getLine, and the group source walks a
 * vector decoded in init. The bar source keeps a buffer of decoded rows: init reads the first,
 * peekTime and takeRecord refill it through readAhead, and fillQuote or getLine builds the quote
 * from the row last taken. Both store-backed sources check the iterator's status when it runs out,
 * so that a read error is not mistaken for the end of the rows.
 */
#include "engine/replay/replay_sources.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "data/bar/bar_group.h"
#include "data/bar/kbar_tsb_adapter.h"
#include "engine/store/csv_format.h"
#include "engine/store/kbar_rocks_manager.h"
#include "framework/codec/zel_stream.h"
#include "framework/log/rz_log.h"
#include "framework/base/rz_time_provider.h"
#include "framework/util/rz_symbol_ids.h"
#include "store/table_keys.h"
#include "tavrin/time_util.h"

namespace algo {

namespace {

// Part of the stored key layout: the date follows the symbol at byte 20, so another width would
// look for rows under the wrong keys.
constexpr size_t kSymbolWidth = 16;

// The first key past every key that starts with the prefix ("" when there is none).
std::string upperBoundOf(std::string prefix) {
    while (!prefix.empty()) {
        // Viewed as unsigned because a plain char may be signed and would then never equal 0xff.
        // The bytes 01 ff lose the ff and become 02; a prefix of ff bytes alone ends up empty.
        unsigned char& last = reinterpret_cast<unsigned char&>(prefix.back());
        if (last != 0xff) {
            ++last;
            return prefix;
        }
        prefix.pop_back();
    }
    return prefix;
}

// The tagged-binary codec leaves out a double below 1e-6 in magnitude, which reads back as 0: a
// quote handed over decoded carries what its line would.
double onTheWire(double v) { return 1e-6 > std::fabs(v - 0.0) ? 0.0 : v; }

void logBadRow(const std::string& symbol, std::string_view key, std::string_view value) {
    KIV_CLOG("error", any) << "bad bar row skipped|symbol:" << symbol << "|key size:" << key.size()
                           << "|value size:" << value.size() << std::endl;
}

std::string encodeQuote(const Quote& quote) {
    kiv::ZelOutputStream<kiv::BufferWriterString> os;
    quote.writeTo(os);
    return os.takeBuffer();
}

}  // namespace

// ---- ticks of the engine's tick store -------------------------------------------------------

FileRocksDBTick::FileRocksDBTick(const std::string& symbol_, const std::string& tradeDate_) : tradeDate(tradeDate_) {
    symbol = symbol_;
}

bool FileRocksDBTick::init(const std::string&) {
    const std::string table = "t_tick_" + tradeDate;
    store = KBarRocksManager::getInstance()->getTickStore();
    if (!store) {
        KIV_CLOG("logic", error) << "rdb is null" << std::endl;
        ready = false;
        return false;
    }
    const std::string prefix = symbol + "_" + tradeDate;
    const int64_t start = kiv::RZ_TimeProvider::getInstance()->nowMs();
    iterator = store->newTableIterator(prefix, table);
    KIV_CLOG("logic", info) << "newTableIterator elapse=" << kiv::RZ_TimeProvider::getInstance()->nowMs() - start
                            << std::endl;
    if (!iterator) {
        KIV_CLOG("logic", error) << "iter is nullptr|preix:" << prefix << "|table:" << table << std::endl;
        KIV_CLOG("error", any) << "iter is nullptrpreix:" << prefix << "|table:" << table << std::endl;
        ready = false;
        return false;
    }
    // An empty range and a failed read both leave the iterator invalid; noteReadError records only
    // the latter. init returns true in both cases, and the first getLine then gives nothing.
    if (!iterator->Valid()) {
        KIV_CLOG("logic", error) << "iter invalid," << prefix << "|" << table << std::endl;
        KIV_CLOG("logic", error) << "errmsg:" << iterator->status().ToString() << std::endl;
        noteReadError();
        ready = false;
    }
    return true;
}

void FileRocksDBTick::noteReadError() {
    // A RocksDB iterator turns invalid at the end of its range as well as on an error, and only
    // its status tells which. The first failure noted is kept.
    if (!failure.empty() || !iterator || iterator->Valid() || iterator->status().ok()) return;
    failure = "table=t_tick_" + tradeDate + "|" + iterator->status().ToString();
    KIV_CLOG("error", any) << "tick read failed|symbol:" << symbol << "|" << failure << std::endl;
}

// The iterator moves on only after a row has passed every check. A refused row therefore stays
// current and later calls stop at it again, which ends the source. timeMs may already be changed
// when the result is false.
bool FileRocksDBTick::getLine(std::string& line, int64_t& timeMs) {
    KIV_CLOG("logic", info) << "enter getLine" << std::endl;
    if (!iterator) {
        KIV_CLOG("logic", error) << "iter is nullptr" << std::endl;
        KIV_CLOG("error", any) << "iter is nullptr" << std::endl;
        return false;
    }
    if (!iterator->Valid()) {
        KIV_CLOG("logic", error) << "iter invalid" << std::endl;
        noteReadError();
        return false;
    }
    const std::string key = iterator->key().ToString();
    // The symbol ends at the first underscore and the time text at the second, if there is one:
    // "AB_123_7" gives "AB" and "123". Symbols must not contain an underscore themselves.
    const size_t cut = key.find('_');
    if (cut == std::string::npos) {
        KIV_CLOG("logic", error) << "vKey's size error,strKey:" << key << std::endl;
        return false;
    }
    const std::string keySymbol = key.substr(0, cut);
    const size_t end = key.find('_', cut + 1);
    const std::string timeText = key.substr(cut + 1, end == std::string::npos ? std::string::npos : end - cut - 1);
    if (keySymbol != symbol) {
        KIV_CLOG("logic", info) << "diffsymbol,vKey0:" << keySymbol << "|symbol:" << symbol << std::endl;
        return false;
    }
    timeMs = Tavrin::TimeUtil::time_string_to_ms(timeText);
    const rocksdb::Slice value = iterator->value();
    if (value.size() % sizeof(double) != 0) {
        KIV_CLOG("logic", error) << "size incorrect!!value.size()=" << value.size() << std::endl;
        KIV_CLOG("error", any) << "size incorect!!value.size()=" << value.size() << std::endl;
        return false;
    }
    Quote quote;
    if (!CSVFormat::doubleString2Quote(value.ToString(), timeText, keySymbol, quote)) {
        KIV_CLOG("logic", error) << "rocksdbDeserialize failed" << std::endl;
        KIV_CLOG("error", any) << "rocksdbDeserialize failed" << std::endl;
        return false;
    }
    // Compared as text, so tradeDate has to be in the plain digits that std::to_string gives.
    if (std::to_string(quote.tradeDate) != tradeDate) {
        KIV_CLOG("logic", info) << quote.tradeDate << "|" << tradeDate << std::endl;
        return false;
    }
    line = CSVFormat::serialize(quote);
    KIV_CLOG("logic", info) << line << std::endl;
    // Comes last because the value slice points into the iterator's memory and is valid only until
    // it moves.
    iterator->Next();
    KIV_CLOG("logic", info) << "leave getLine" << std::endl;
    return true;
}

// ---- one bar group record ---------------------------------------------------------------------

bool FileGroupBin::init(const std::string& data) {
    if (!data.empty()) Tavrin::decodeKBarGroupBin(data, group);
    index = 0;
    count = group.bars.size();
    // The symbol comes from the group itself, so it is known only after init.
    symbol = group.groupKey;
    return true;
}

bool FileGroupBin::getLine(std::string& line, int64_t& timeMs) {
    if (index >= group.bars.size()) return false;
    // Bars go out in stored order with their bytes unchanged. Nothing sorts them here, and the
    // merge counts on ascending times.
    const TimeStampKBar& record = group.bars[index++];
    line = record.barBin;
    timeMs = record.timeStamp;
    return true;
}

bool FileGroupBin::peekTime(int64_t& timeMs) {
    if (index >= group.bars.size()) return false;
    timeMs = group.bars[index].timeStamp;
    return true;
}

// ---- bars of a local cache table ---------------------------------------------------------------

FileTsbSDK::FileTsbSDK(const std::string& symbol_, int64_t timeSpan_, int32_t tradeDate_,
                       std::shared_ptr<tsb::TableHelper> table_)
    : tradeDate(tradeDate_), timeSpan(timeSpan_), symbolId(kiv::RZ_SymbolIds::idOf(symbol_)), table(std::move(table_)) {
    symbol = symbol_;
}

std::string FileTsbSDK::keyPrefix(uint32_t tableId, const std::string& symbol, int32_t tradeDate) {
    std::string prefix = tsb::toBigEndian32(tableId);
    // A 6-byte symbol gets 10 zero bytes; a longer one is cut, so symbols that share their first
    // 16 bytes share a prefix.
    const size_t kept = std::min(symbol.size(), kSymbolWidth);
    prefix.append(symbol, 0, kept);
    prefix.append(kSymbolWidth - kept, '\0');
    // The offset makes unsigned byte order follow signed order: -1 becomes 7fffffff, 0 becomes
    // 80000000 and 1 becomes 80000001.
    prefix += tsb::toBigEndian32(static_cast<uint32_t>(tradeDate) + 0x80000000u);
    return prefix;
}

bool FileTsbSDK::init(const std::string&) {
    if (!table) return false;
    keyPrefix_ = keyPrefix(table->getTableInfo().id, symbol, tradeDate);
    upperBound = upperBoundOf(keyPrefix_);
    iterator = table->newBoundedIterator(keyPrefix_, upperBound);
    // One row is read at once, both to learn whether the day has any and to leave the iterator on
    // the last buffered row, where readAhead expects it.
    rows.assign(1, Tavrin::StoredBarRow());
    next = 0;
    hasTaken = false;
    pastEnd = false;
    if (readRow(rows.front())) return true;
    rows.clear();
    return false;
}

bool FileTsbSDK::onPrefix() const {
    // The prefix test also ends the rows when upperBoundOf found no bound.
    return iterator && iterator->Valid() && iterator->key().starts_with(rocksdb::Slice(keyPrefix_));
}

// As if the iterator stood on the next row to take, or on the row last taken until a read past
// it found nothing.
bool FileTsbSDK::hasMore() { return next < rows.size() || (hasTaken && !pastEnd); }

bool FileTsbSDK::decodeRow(std::string_view key, std::string_view value, Quote& quote) const {
    Tavrin::StoredBarRow row;
    if (!Tavrin::decode_bar_row(key, value, row)) {
        logBadRow(symbol, key, value);
        return false;
    }
    // quoteOf sets only the fields a bar has, so the quote is reset first to keep no old values in
    // the others.
    quote = Quote();
    quoteOf(row, quote);
    return true;
}

void FileTsbSDK::quoteOf(const Tavrin::StoredBarRow& row, Quote& quote) const {
    const double* v = row.values;
    // Symbol, day and interval come from this source, not from the row's key, so the symbol is the
    // full one even where the key holds it cut.
    quote.symbol = symbol;
    quote.symbolId = symbolId;
    quote.tradeDate = tradeDate;
    quote.timeSpan = timeSpan;
    quote.timeStamp = quote.timeExch = row.time_stop;
    quote.high = onTheWire(v[0]);
    quote.low = onTheWire(v[1]);
    quote.open = onTheWire(v[2]);
    quote.close = quote.bid = quote.ask = quote.last = onTheWire(v[3]);
    quote.lastVolume = onTheWire(v[4]);
    quote.lastTurnover = onTheWire(v[5]);
    quote.totalVolume = onTheWire(v[6]);
    quote.totalTurnover = onTheWire(v[7]);
    quote.preClose = onTheWire(v[8]);
    quote.position = onTheWire(v[9]);
    quote.settle = onTheWire(v[10]);
    quote.preSettle = onTheWire(v[11]);
}

bool FileTsbSDK::readRow(Tavrin::StoredBarRow& row) {
    // Stops on the row it returns without stepping past it, so a caller that wants the following
    // row must call Next first.
    for (; onPrefix(); iterator->Next()) {
        const rocksdb::Slice key = iterator->key();
        const rocksdb::Slice value = iterator->value();
        if (Tavrin::decode_bar_row({key.data(), key.size()}, {value.data(), value.size()}, row)) return true;
        logBadRow(symbol, {key.data(), key.size()}, {value.data(), value.size()});
    }
    noteReadError();
    return false;
}

void FileTsbSDK::noteReadError() {
    // A missing iterator counts as a failure. Standing on a row outside the prefix, or being
    // invalid with an ok status, is the normal end. The message needs table, which init has
    // checked.
    if (!failure.empty() || (iterator && (iterator->Valid() || iterator->status().ok()))) return;
    failure = "table=" + table->getTableInfo().name + "|" +
              (iterator ? iterator->status().ToString() : std::string("no iterator, the store is closed"));
    KIV_CLOG("error", any) << "bar read failed|symbol:" << symbol << "|date:" << tradeDate << "|" << failure
                           << std::endl;
}

bool FileTsbSDK::readAhead() {
    rows.clear();
    next = 0;
    rows.reserve(kReadAhead);
    // Steps off the last buffered row before reading. A day of 40 rows comes as 1 from init, then
    // 32, then 7, and the next call finds none and sets pastEnd. Rows read before an error are
    // still given out first.
    while (rows.size() < kReadAhead && onPrefix()) {
        iterator->Next();
        Tavrin::StoredBarRow row;
        if (!readRow(row)) break;
        rows.push_back(row);
    }
    pastEnd = rows.empty();
    return !pastEnd;
}

bool FileTsbSDK::takeRecord(int64_t& timeMs) {
    // With nothing taken and an empty buffer, init found no row, so no read is tried.
    if (next == rows.size() && (!hasTaken || !readAhead())) return false;
    // Copied out of the buffer because a later peekTime may refill it while fillQuote still needs
    // this row.
    taken = rows[next++];
    hasTaken = true;
    timeMs = taken.time_stop;
    return true;
}

void FileTsbSDK::fillQuote(Quote& quote) const { quoteOf(taken, quote); }

// Advances through takeRecord, so lines and quotes share one position and a row taken one way is
// not given again the other way.
bool FileTsbSDK::getLine(std::string& line, int64_t& timeMs) {
    if (!takeRecord(timeMs)) return false;
    Quote quote;
    fillQuote(quote);
    line = encodeQuote(quote);
    return true;
}

bool FileTsbSDK::peekTime(int64_t& timeMs) {
    // May refill the buffer but leaves next on the row it reports, so repeated peeks give the same
    // time.
    if (next == rows.size() && !readAhead()) return false;
    timeMs = rows[next].time_stop;
    return true;
}

}  // namespace algo
