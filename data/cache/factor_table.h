#pragma once
// Factor tables of the local cache: the byte form of their rows and the classes that write and
// read them. A date-keyed row's key is id, date, symbol (20 bytes); a report-keyed one's (freq 2
// or 4) is id, report, symbol, date (24 bytes); integers big-endian, the symbol zero-padded to
// 12 bytes. A value is one 8-byte double, a varint-prefixed text (one-column tables), a row in
// the store's row format, or one encoded algo::FieldFrame.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "data/cache/factor_tool.h"
#include "protocol/factor.h"
#include "store/rocks_wrapper.h"
#include "store/table_helper.h"

namespace Tavrin {

inline constexpr size_t kFactorSymbolWidth = 12;
inline constexpr int32_t kFirstFactorDate = 19800101;

// The frame's whole-value encoding and its decoding (which resets `frame` first and raises the
// codec's exceptions).
std::string encodeFieldFrame(const algo::FieldFrame& frame);
void decodeFieldFrame(std::string_view bytes, algo::FieldFrame& frame);

class FactorDataWriter {
  public:
    FactorDataWriter(tsb::RocksWrapperPtr store, const tsb::TableInfo& layout);

    bool isValid() const;
    int saveSeries(const std::map<std::string, algo::SeriesField>& series);
    int saveTables(const std::map<std::string, algo::TableField>& tables);

    // Rows handed to the store by this writer (unchanged rows are dropped before).
    size_t writtenRows() const noexcept { return written_; }

  private:
    struct Refused {
        size_t count = 0;
        std::string first;
    };
    bool appendKey(tsb::KvRecord& record, const std::string& symbol, int32_t date, int32_t report,
                   Refused& refused) const;
    int makeRecord(const std::string& symbol, const algo::SeriesFieldValue& value, tsb::KvRecord& out,
                   Refused& refused) const;
    int makeRecord(const std::string& symbol, const algo::FieldFrame& frame, tsb::KvRecord& out,
                   Refused& refused) const;
    template <typename Map, typename Elements>
    int save(const Map& map, Elements elements, bool statisWhenEmpty);
    int writeBatch(std::vector<tsb::KvRecord>& batch);
    void dropUnchanged(std::vector<tsb::KvRecord>& batch) const;
    void setStatis(int64_t updateTime) const;

    std::string table;
    std::shared_ptr<tsb::MutTableHelper> handle;
    tsb::RocksWrapperPtr store_;
    tsb::TableInfo layout_;
    size_t written_ = 0;
};

// One row during a scan; valid only inside the callback that receives it.
struct FactorDataRecord {
    FactorDataRecord(const tsb::TableInfo& layout, const tsb::TableRecord& row);

    // Value column `index` as a double; x unchanged when it is not a numeric column or the row
    // is too short for it.
    void getDouble(int32_t index, double& x) const;
    // The row's value decoded as a frame, with the key's dates put in; reset on a decoding error.
    void getFieldFrame(algo::FieldFrame& frame) const;

    std::string symbol;
    int32_t date = 0;
    int32_t report = 0;
    const tsb::TableInfo& info;
    const tsb::TableRecord& record;
};

class FactorDataReader {
  public:
    FactorDataReader(tsb::RocksWrapperPtr store, const FactorMeta& meta);

    bool isValid() const { return !table.empty() && handle != nullptr; }
    // Rows whose first key date lies in [start, end]; 0 or the store's negative code.
    int read(int32_t start, int32_t end, const std::function<bool(const FactorDataRecord&)>& callback,
             bool reverse);

    const tsb::ColumnInfo& valueColumn() const { return column; }

  private:
    std::string table;
    std::string factor;
    int32_t offset = 0;
    std::shared_ptr<tsb::TableHelper> handle;
    tsb::ColumnInfo column;
};

}  // namespace Tavrin
