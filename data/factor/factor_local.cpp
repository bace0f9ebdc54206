/*
 * Serves factor reads from the cache's store by streaming table rows through a filter into the
 * caller's receiver. A read first resolves the factor's metadata through the host; its storage
 * field then decides whether only the wanted dates are read or everything from kFirstFactorDate
 * on. openReader turns the weakly held cache into a reader, so init must have supplied a cache
 * that is still alive. The reader calls FactorRowDelivery with its rows, and the metadata's dtype
 * and the receiver's want_frame choose between a plain value, a frame and a cell built by
 * frameToCell.
 */
#include "data/factor/factor_local.h"

#include <cmath>
#include <limits>

#include "common/eno_codes.h"
#include "framework/log/rz_log.h"

namespace Tavrin {

// The function name is joined to its neighbours as a string literal, so it cannot be a variable;
// readDay, which gets its name as a pointer, writes the prefix out itself.
#define TSB_LOG(function) KIV_CLOG("logic", error) << "Tavrin::FactorDataTsbProvider::" function "|"

int lookupFactorMeta(const std::weak_ptr<FactorDataHost>& host, const std::string& name, FactorMeta& meta) {
    // Holding the locked pointer keeps the host alive during the lookup.
    const auto locked = host.lock();
    if (!locked) return ENO_DATA_NOT_EXIST;
    return locked->get_factor_meta(name, meta);
}

// Adds to the cell without clearing it first, so a caller that reuses a cell must clear it.
void frameToCell(const FactorMeta& meta, const algo::FieldFrame& frame, TableCell& cell, bool logMissing) {
    // The test comes before the decrement, so the unsigned index never wraps: three entries give
    // 2, 1, 0, and an empty frame gives no pass.
    for (size_t i = frame.values.size(); i-- > 0;) {
        const auto position = static_cast<int32_t>(i);
        const int32_t kind = meta.getColumnType(position);
        const std::string name = meta.getColumnName(position);
        const algo::FieldValue& entry = frame.values[i];
        switch (kind) {
            case TableColumn::kDouble:
                cell.add_double_values(name, entry.doubleValues, TableColumn::kDouble);
                break;
            case TableColumn::kInteger:
                cell.add_int_values(name, entry.intValues);
                break;
            case TableColumn::kString:
                cell.add_string_values(name, entry.stringValues);
                break;
            default:
                if (logMissing) {
                    KIV_CLOG("logic", error) << "not found|offset=" << i << "|type=" << kind << "|name=" << name
                                             << std::endl;
                }
                break;
        }
    }
}

// The metadata and receiver are held by reference and must outlive this object; the symbols are
// copied into a set for quick lookup per row.
FactorRowDelivery::FactorRowDelivery(const FactorMeta& meta, const std::vector<std::string>& symbols,
                                     FactorDataReceiver& receiver, int32_t dateLimit)
    : meta(meta), wanted(symbols.begin(), symbols.end()), receiver(receiver), dateLimit(dateLimit) {}

bool FactorRowDelivery::operator()(const FactorDataRecord& row) {
    // A row past the limit is skipped and does not end the read, so later rows are still examined.
    if (dateLimit != 0 && row.date > dateLimit) return true;
    if (wanted.find(row.symbol) == wanted.end()) return true;
    if (meta.dtype == 1) {
        value.date = row.date;
        value.report = row.report;
        // A row whose column cannot be read delivers NaN, not the previous row's number.
        value.value = std::numeric_limits<double>::quiet_NaN();
        row.getDouble(meta.offset, value.value);
        receiver.on_value(meta.name, row.symbol, value);
        return true;
    }
    if (meta.dtype != 4) {
        KIV_CLOG("logic", error) << "unknown factor.dtype:" << meta.dtype << std::endl;
        return true;
    }
    algo::FieldFrame frame;
    row.getFieldFrame(frame);
    if (frame.values.empty()) return true;
    if (receiver.want_frame()) {
        FactorValue framed;
        // A fresh value is used instead of the member, so the pointer to the local frame does not
        // linger there after the call. The receiver may follow that pointer only during on_value.
        framed.date = row.date;
        framed.report = row.report;
        framed.frame = &frame;
        receiver.on_value(meta.name, row.symbol, framed);
        return true;
    }
    // The cell is reused between rows; without this the previous row's columns would still be in
    // it.
    cell.clear();
    // For a cell the date and report come from the decoded frame, while the filters above used the
    // row's own.
    cell.date = frame.date;
    cell.report = frame.report;
    frameToCell(meta, frame, cell, false);
    receiver.on_table_cell(meta.name, row.symbol, cell);
    return true;
}

int FactorDataTsbProvider::init(const std::shared_ptr<DataCacheProxy>& newCache) {
    cache = newCache;
    return 0;
}

int FactorDataTsbProvider::get_factor_meta(const std::string& name, FactorMeta& meta) {
    return lookupFactorMeta(host, name, meta);
}

// Sets rc to 0 whenever it returns a reader, but that reader may still be unusable, so callers
// check isValid next.
std::unique_ptr<FactorDataReader> FactorDataTsbProvider::openReader(const FactorMeta& meta, int& rc) const {
    const auto locked = cache.lock();
    // Casting a null pointer yields null, so doing this ahead of the null check is harmless. A
    // cache of another kind also gives null, and the reader is then made without a store.
    const auto* local = dynamic_cast<const LocalCacheProxy*>(locked.get());
    if (!locked) {
        rc = ENO_DATA_RD_EXCEPTION;
        return nullptr;
    }
    rc = 0;
    return std::make_unique<FactorDataReader>(local != nullptr ? local->get_store() : nullptr, meta);
}

int FactorDataTsbProvider::rangeRead(const FactorMeta& meta, const std::vector<std::string>& symbols,
                                     int32_t first, int32_t last, FactorDataReceiver& receiver) {
    int rc = 0;
    auto reader = openReader(meta, rc);
    if (!reader) return rc;
    if (!reader->isValid()) {
        TSB_LOG("get_data") << "not found factor=" << meta.name << "|rc=" << ENO_DATA_RD_EXCEPTION << std::endl;
        return ENO_DATA_RD_EXCEPTION;
    }
    // Values that hold from their date on (or per report period) are read from the start, so
    // the window's first days see the value standing then.
    const int32_t from = meta.storage == 1 ? first : kFirstFactorDate;
    // No date limit is set because the read ends at last. For factors not stored per day the
    // receiver also gets rows dated before first.
    FactorRowDelivery deliver(meta, symbols, receiver, 0);
    // std::ref lets the reader call this very object instead of a copy with its own symbol set.
    return reader->read(from, last, std::ref(deliver), false);
}

// Delivers the rows from kFirstFactorDate up to date, not just the latest one; picking the value
// that stands on the day is left to the receiver.
int FactorDataTsbProvider::historyRead(const FactorMeta& meta, const std::vector<std::string>& symbols,
                                       int32_t date, FactorDataReceiver& receiver) {
    int rc = 0;
    auto reader = openReader(meta, rc);
    if (!reader) return rc;
    if (!reader->isValid()) {
        TSB_LOG("get_data_by_num") << "FactorDataReader invalid|name=" << meta.name << std::endl;
        return ENO_DATA_RD_EXCEPTION;
    }
    // With date as the limit, a row dated later is dropped even if the read hands it over.
    FactorRowDelivery deliver(meta, symbols, receiver, date);
    rc = reader->read(kFirstFactorDate, date, std::ref(deliver), false);
    if (rc != 0) TSB_LOG("get_data_by_num") << "load factor failed|factor=" << meta.name << "|rc=" << rc << std::endl;
    return rc;
}

// The function argument serves only the log text. An empty factor list returns 0.
int FactorDataTsbProvider::readDay(const std::vector<std::string>& factors, const std::vector<std::string>& symbols,
                                   int32_t date, FactorDataReceiver& receiver, const char* function) {
    int firstFailure = 0;
    for (const std::string& factor : factors) {
        FactorMeta meta;
        int rc = get_factor_meta(factor, meta);
        if (rc != 0) {
            KIV_CLOG("logic", error) << "Tavrin::FactorDataTsbProvider::" << function << "|not found factor=" << factor
                                     << std::endl;
        } else {
            rc = meta.storage == 1 ? rangeRead(meta, symbols, date, date, receiver)
                                   : historyRead(meta, symbols, date, receiver);
        }
        // Keeps the first non-zero code while the loop goes on: results 0, 20, 13 return 20, and
        // the receiver still has the rows of the first factor.
        if (firstFailure == 0) firstFailure = rc;
    }
    return firstFailure;
}

int FactorDataTsbProvider::get_data(const std::vector<std::string>& factors, const std::vector<std::string>& symbols,
                                    int32_t trade_date, FactorDataReceiver& receiver) {
    return readDay(factors, symbols, trade_date, receiver, "get_data");
}

int FactorDataTsbProvider::get_data(const std::string& factor, const std::vector<std::string>& symbols,
                                    int32_t start_date, int32_t end_date, FactorDataReceiver& receiver) {
    FactorMeta meta;
    const int rc = get_factor_meta(factor, meta);
    if (rc != 0) {
        TSB_LOG("get_data") << "not found factor=" << factor << std::endl;
        return rc;
    }
    // Here the storage kind only moves the start of the read; unlike readDay, this never goes
    // through historyRead.
    return rangeRead(meta, symbols, start_date, end_date, receiver);
}

int FactorDataTsbProvider::get_data_by_num(const std::vector<std::string>& factors,
                                           const std::vector<std::string>& symbols, int32_t date, int32_t,
                                           int32_t, FactorDataReceiver& receiver) {
    // The receiver may get more rows than the requested count, since neither the report nor the
    // count is passed on.
    return readDay(factors, symbols, date, receiver, "get_data_by_num");
}

}  // namespace Tavrin
