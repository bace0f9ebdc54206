/*
 * Turns factor series and frames into key-value rows of one table and reads them back by date
 * range. The writer opens or creates its table; a save then builds keys and values, drops rows the
 * store already holds unchanged, writes the rest in batches and may record a sync time. The reader
 * walks the keys between two dates and hands each row to a callback as a FactorDataRecord, which
 * takes symbol and dates from the key and decodes the value on request. Both sides depend on one
 * key layout, so appendKey, the record constructor and the bounds in read must change together.
 */
#include "data/cache/factor_table.h"

#include <cstring>

#include "common/eno_codes.h"
#include "framework/codec/zel_exception.h"
#include "framework/codec/zel_stream.h"
#include "framework/log/rz_log.h"
#include "store/table_keys.h"
#include "store/table_manager.h"
#include "tavrin/price_util.h"

namespace Tavrin {
namespace {

// A single record this long is written at once instead of growing the batch further.
constexpr size_t kEarlyWriteBytes = 2 * 1024 * 1024 - 1024;
// Update times above this are milliseconds.
constexpr int64_t kMillisecondsAbove = 315503999999LL;

// The writer picks the key layout by freq, while FactorDataRecord goes by the number of primary
// key columns. The two must agree: a report-keyed layout needs three key columns, a date-keyed one
// two.
bool isReportKeyed(const tsb::TableInfo& layout) { return layout.freq == 2 || layout.freq == 4; }

// The text ends at the first zero byte, so a symbol that arrives already padded gives the same key
// as the plain one.
std::string_view symbolText(const std::string& symbol) {
    const size_t nul = symbol.find('\0');
    return nul == std::string::npos ? std::string_view(symbol) : std::string_view(symbol).substr(0, nul);
}

// The symbol must not exceed kFactorSymbolWidth, or the unsigned subtraction would wrap to a huge
// padding length; appendKey checks this first. A 9-byte symbol gets 3 zero bytes.
void appendSymbol(std::string& key, std::string_view symbol) {
    key.append(symbol);
    key.append(kFactorSymbolWidth - symbol.size(), '\0');
}

int32_t readDate(std::string_view key, size_t at) {
    return static_cast<int32_t>(tsb::readBigEndian32(key.substr(at, 4)).value_or(0));
}

// Called once per save with the total and the first symbol, so many refused rows give one log
// line.
void logRefused(const std::string& table, const char* what, size_t count, const std::string& first) {
    if (count == 0) return;
    KIV_CLOG("logic", error) << "symbol longer than " << kFactorSymbolWidth << " bytes refused|table=" << table
                             << "|" << what << "=" << count << "|first=" << first << std::endl;
}

}  // namespace

std::string encodeFieldFrame(const algo::FieldFrame& frame) {
    kiv::ZelOutputStream<kiv::BufferWriterVector> os;
    frame.writeTo(os);
    const auto bytes = os.copyBuffer();
    return std::string(bytes.begin(), bytes.end());
}

void decodeFieldFrame(std::string_view bytes, algo::FieldFrame& frame) {
    frame = algo::FieldFrame();
    kiv::ZelInputStream is(bytes.data(), bytes.size());
    frame.readFrom(is);
}

// ---- writer ---------------------------------------------------------------------------------

FactorDataWriter::FactorDataWriter(tsb::RocksWrapperPtr store, const tsb::TableInfo& layout)
    : table(layout.name), store_(std::move(store)), layout_(layout) {
    // Each early return in this constructor leaves handle null, so isValid is false and later
    // saves return ENO_DATA_RD_EXCEPTION instead of touching the store.
    if (!store_) {
        KIV_CLOG("logic", error) << "not found table=" << table << std::endl;
        return;
    }
    tsb::TableManager manager(store_);
    if (!manager.tableExists(table)) {
        KIV_CLOG("logic", debug) << "not found table=" << table << "|db=" << store_->getPath()
                                 << "|so that create the table by info:\n" << layout.writeToJsonString() << "\n"
                                 << std::endl;
        const int32_t rc = manager.createTable(layout);
        if (rc != 0) {
            KIV_CLOG("logic", error) << "not found table=" << table << "|auto create failed|info="
                                     << layout.writeToJsonString() << "|rc=" << rc << std::endl;
            return;
        }
        store_->flush(true, std::string());
    }
    handle = manager.getMutTableHelper(table);
    if (!handle) {
        KIV_CLOG("logic", error) << "helper is nullptr table=" << table << std::endl;
        return;
    }
    layout_ = handle->getTableInfo();  // the stored layout carries the id the store assigned
}

bool FactorDataWriter::isValid() const {
    return handle != nullptr && !table.empty() && store_ && !store_->isReadOnly();
}

// A symbol that would not fit the key is refused rather than cut, so two symbols can never share
// rows.
bool FactorDataWriter::appendKey(tsb::KvRecord& record, const std::string& symbol, int32_t date,
                                 int32_t report, Refused& refused) const {
    const std::string_view text = symbolText(symbol);
    if (text.size() > kFactorSymbolWidth) {
        if (refused.count++ == 0) refused.first = std::string(text);
        return false;
    }
    // The date that read scans by comes first after the table id. Big-endian integers make byte
    // order equal date order: 20240102 is stored as 01 34 D6 E6, and a later date compares
    // greater.
    if (isReportKeyed(layout_)) {
        record.key += tsb::toBigEndian32(static_cast<uint32_t>(report));
        appendSymbol(record.key, text);
        record.key += tsb::toBigEndian32(static_cast<uint32_t>(date));
    } else {
        record.key += tsb::toBigEndian32(static_cast<uint32_t>(date));
        appendSymbol(record.key, text);
    }
    return true;
}

int FactorDataWriter::makeRecord(const std::string& symbol, const algo::SeriesFieldValue& value,
                                 tsb::KvRecord& out, Refused& refused) const {
    if (symbol.empty() || value.date < kFirstFactorDate) return ENO_PARAM_UNVALID;
    out = tsb::MutTableHelper::makeRecord(layout_);
    if (!appendKey(out, symbol, value.date, value.report, refused)) return ENO_PARAM_UNVALID;
    // The number wins whenever it is not zero, even if text is present. Text is stored only beside
    // a zero value, and a zero with no text is stored as the number 0. In a one-column table the
    // text \"abc\" becomes its length 3 followed by the three letters.
    if (!PriceUtil::is_zero(value.value) || value.text.empty()) {
        tsb::appendLittleEndian64(out.value, std::bit_cast<uint64_t>(value.value));
    } else if (layout_.columns.size() == 1) {
        tsb::appendVarintString(out.value, value.text);
    } else {
        out.value = value.text;  // already a whole row in the store's row format
    }
    return 0;
}

int FactorDataWriter::makeRecord(const std::string& symbol, const algo::FieldFrame& frame,
                                 tsb::KvRecord& out, Refused& refused) const {
    if (symbol.empty() || frame.date < kFirstFactorDate) return ENO_PARAM_UNVALID;
    out = tsb::MutTableHelper::makeRecord(layout_);
    if (!appendKey(out, symbol, frame.date, frame.report, refused)) return ENO_PARAM_UNVALID;
    if (frame.values.empty()) return ENO_DATA_NOT_EXSIT;
    out.value = encodeFieldFrame(frame);
    return 0;
}

// Compares the batch with what the store holds under the same keys and closes the gaps in place:
// if only rows 0 and 3 of four differ, row 3 moves to slot 1 and the batch shrinks to 2. When the
// lookup fails the batch stays whole, so rows are rewritten rather than lost.
void FactorDataWriter::dropUnchanged(std::vector<tsb::KvRecord>& batch) const {
    const std::shared_ptr<tsb::TableHelper> reader = handle->getTableHelper();
    if (!reader) return;
    std::vector<std::string> keys;
    keys.reserve(batch.size());
    for (const tsb::KvRecord& record : batch) keys.push_back(record.key);
    std::vector<std::string> stored;
    if (reader->get(keys, stored) != 0 || stored.size() != batch.size()) return;
    size_t kept = 0;
    for (size_t i = 0; i < batch.size(); ++i) {
        if (batch[i].value != stored[i]) {
            // The index test avoids moving a string onto itself, which could lose its content.
            if (kept != i) batch[kept] = std::move(batch[i]);
            ++kept;
        }
    }
    batch.resize(kept);
}

int FactorDataWriter::writeBatch(std::vector<tsb::KvRecord>& batch) {
    dropUnchanged(batch);
    if (batch.empty()) return 0;
    const int rc = handle->setBatch(batch);
    if (rc == 0) written_ += batch.size();
    // Cleared after a failure too, so the caller must act on the code; save stops at once.
    batch.clear();
    return rc;
}

// Shared by series and tables; elements picks the list of values or frames out of an entry. Rows
// that makeRecord rejects are skipped without failing the save, while a store error ends both
// loops and leaves the sync time untouched.
template <typename Map, typename Elements>
int FactorDataWriter::save(const Map& map, Elements elements, bool statisWhenEmpty) {
    if (!isValid()) return ENO_DATA_RD_EXCEPTION;
    std::vector<tsb::KvRecord> batch;
    int64_t newest = 0;
    Refused refused;
    int rc = 0;
    for (const auto& [symbol, entry] : map) {
        for (const auto& element : elements(entry)) {
            tsb::KvRecord record;
            if (makeRecord(symbol, element, record, refused) != 0) continue;
            const bool large = record.key.size() + record.value.size() > kEarlyWriteBytes;
            batch.push_back(std::move(record));
            // Writes everything gathered so far along with the large record, so the next rows
            // start from an empty batch.
            if (large && (rc = writeBatch(batch)) != 0) break;
        }
        if (rc != 0) break;
        newest = std::max(newest, entry.updateTime);
    }
    logRefused(table, "refused", refused.count, refused.first);
    if (rc != 0) return rc;
    if (!batch.empty() && (rc = writeBatch(batch)) != 0) return rc;
    // Series record a sync time even when it is 0; tables do so only when some entry carried a
    // positive one.
    if (statisWhenEmpty || newest > 0) setStatis(newest);
    return 0;
}

int FactorDataWriter::saveSeries(const std::map<std::string, algo::SeriesField>& series) {
    return save(series, [](const algo::SeriesField& f) -> const auto& { return f.values; }, true);
}

int FactorDataWriter::saveTables(const std::map<std::string, algo::TableField>& tables) {
    return save(tables, [](const algo::TableField& f) -> const auto& { return f.frames; }, false);
}

void FactorDataWriter::setStatis(int64_t updateTime) const {
    // Brings both units to whole seconds: 1700000000123 is above the limit and becomes 1700000000,
    // while 1700000000 stays as it is. Both are then stored as 1700000000000.
    const int64_t seconds = updateTime > kMillisecondsAbove ? updateTime / 1000 : updateTime;
    tsb::TableManager manager(store_);
    tsb::StatisInfo statis;
    statis.name = table;
    // The existing entry is loaded first so that its other fields survive the update; a fresh one
    // is used if the lookup fails.
    if (manager.getStatisInfo(statis) != 0) {
        statis = tsb::StatisInfo();
        statis.name = table;
    }
    statis.syncTime = seconds * 1000;
    manager.updateStatisInfo(statis);
}

// ---- records --------------------------------------------------------------------------------

FactorDataRecord::FactorDataRecord(const tsb::TableInfo& layout, const tsb::TableRecord& row)
    : info(layout), record(row) {
    const std::string_view key = row.keyView();
    const size_t keyColumns = layout.primaryKeyColumns.size();
    const size_t keyLength = keyColumns == 2 ? 20 : keyColumns == 3 ? 24 : 0;
    // A key of another shape leaves the symbol empty and both dates 0. The check also keeps the
    // fixed offsets below inside the key.
    if (keyLength == 0 || key.size() < keyLength) return;
    // The symbol starts at byte 8 in both layouts, after the 4-byte id and the first 4-byte date.
    // A full 12-byte symbol has no padding, so it is cut only when the last byte is zero.
    std::string_view name = key.substr(8, kFactorSymbolWidth);
    if (name.back() == '\0') name = name.substr(0, name.find('\0'));
    symbol = std::string(name);
    if (keyColumns == 2) {
        date = readDate(key, 4);
    } else {
        report = layout.freq == 2 ? readDate(key, 4) : 0;
        date = readDate(key, 20);
    }
}

void FactorDataRecord::getDouble(int32_t index, double& x) const {
    if (index < 0 || static_cast<size_t>(index) >= info.columns.size()) return;
    const tsb::ColumnInfo& column = info.columns[static_cast<size_t>(index)];
    const int32_t position = tsb::TableManager::getFieldPosition(index, info.columns, record);
    const size_t width = column.colType == 3 ? 4 : 8;
    if (column.colType != 2 && column.colType != 3 && column.colType != 7) {
        KIV_CLOG("logic", error) << "invalid column type:" << column.writeToJsonString() << std::endl;
        return;
    }
    // The sign is tested before the cast, which would turn a negative position into a huge one. A
    // 4-byte column at position 8 needs a value of at least 12 bytes.
    if (position < 0 || static_cast<size_t>(position) + width > record.valueLength) {
        KIV_CLOG("logic", error) << "value too short for its column|table=" << info.name << "|column="
                                 << column.colName << "|position=" << position << "|length="
                                 << record.valueLength << std::endl;
        return;
    }
    const char* at = record.value + position;
    if (column.colType == 3) {
        // The signed cast comes before the conversion to double, so bytes FF FF FF FF read as -1
        // and not 4294967295.
        x = static_cast<double>(static_cast<int32_t>(tsb::readLittleEndian32(at)));
    } else if (column.colType == 7) {
        x = static_cast<double>(static_cast<int64_t>(tsb::readLittleEndian64(at)));
    } else {
        x = std::bit_cast<double>(tsb::readLittleEndian64(at));
    }
}

void FactorDataRecord::getFieldFrame(algo::FieldFrame& frame) const {
    try {
        decodeFieldFrame(record.valueView(), frame);
    } catch (const kiv::ZelException& e) {
        KIV_CLOG("logic", error) << "read FieldFrame,zel unpack exception|" << e.what() << std::endl;
        frame = algo::FieldFrame();
        return;
    } catch (...) {
        KIV_CLOG("logic", error) << "read FieldFrame,zel unpack unknown exception" << std::endl;
        frame = algo::FieldFrame();
        return;
    }
    // The key's dates replace those decoded from the value, so the frame agrees with the row it
    // was found under.
    frame.date = date;
    frame.report = report;
}

// ---- reader ---------------------------------------------------------------------------------

FactorDataReader::FactorDataReader(tsb::RocksWrapperPtr store, const FactorMeta& meta)
    : table(meta.tableName()), factor(meta.name), offset(meta.offset) {
    if (!store) {
        KIV_CLOG("logic", warn) << "not found table=" << table << std::endl;
        return;
    }
    tsb::TableManager manager(store);
    if (!manager.tableExists(table)) {
        KIV_CLOG("logic", warn) << "not found table=" << table << "|factor=" << factor << std::endl;
        return;
    }
    handle = manager.getTableHelper(table);
    if (!handle) {
        KIV_CLOG("logic", error) << "not found table=" << table << "|factor=" << factor << std::endl;
        return;
    }
    // A missing column is only logged and the reader stays valid, as read does not use it.
    if (handle->getColumnInfo(offset, column, false) != 0) {
        KIV_CLOG("logic", error) << "not found column info, table=" << table << "|factor=" << factor
                                 << "|offset=" << offset << std::endl;
    }
}

int FactorDataReader::read(int32_t start, int32_t end,
                           const std::function<bool(const FactorDataRecord&)>& callback, bool reverse) {
    if (!isValid()) return 0;
    const tsb::TableInfo& layout = handle->getTableInfo();
    const std::string prefix = tsb::makeTableKeyPrefix(layout);
    std::string low = prefix + tsb::toBigEndian32(static_cast<uint32_t>(start));
    // The tail of FF bytes sorts after the symbols of the end date, and the zero tail added to low
    // sorts before those of the start date, so both end dates are covered whole.
    const std::string high = prefix + tsb::toBigEndian32(static_cast<uint32_t>(end)) + std::string(12, '\xFF');
    auto visit = [&](const tsb::TableRecord& row) { return callback(FactorDataRecord(layout, row)); };
    int32_t rc = 0;
    if (start == end) {
        // For a single date, low is left without a tail and serves as the prefix of that date's
        // keys; reverse plays no part here.
        rc = handle->travelRecord(low, visit);
    } else {
        low.append(12, '\0');
        rc = reverse ? handle->rtravelRecord(low, high, visit) : handle->travelRecord(low, high, visit);
    }
    // Positive codes from the store are folded into 0, so callers need to test only for negative
    // ones.
    return rc < 0 ? rc : 0;
}

}  // namespace Tavrin
