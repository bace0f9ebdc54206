// Arbitrary factor-table rows under each layout kind: the first byte picks the layout, the second
// where the key ends; the rest is key then value. Typed reads must stay inside the row and bad
// frame bytes must leave a reset frame, never a crash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "data/cache/factor_table.h"
#include "data/cache/factor_tool.h"

namespace {

tsb::TableInfo layoutFor(uint8_t kind) {
    tsb::TableInfo info;
    switch (kind % 3) {
        case 0:  // date-keyed, mixed value columns
            info.freq = 1;
            info.primaryKeyColumns = Tavrin::getKeyColumns(false);
            for (int32_t type : {3, 4, 2, 5, 7, 8, 9, 13, 2}) {
                tsb::ColumnInfo column;
                column.colType = type;
                column.size = type == 5 ? 3 : 0;
                info.columns.push_back(column);
            }
            break;
        case 1:  // report-keyed, value columns
            info.freq = 2;
            info.primaryKeyColumns = Tavrin::getKeyColumns(true);
            info.columns = Tavrin::getValueColumns(4);
            break;
        default:  // frames
            info.freq = 3;
            info.primaryKeyColumns = Tavrin::getKeyColumns(false);
            info.columns = Tavrin::getFrameColumns();
            break;
    }
    return info;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const tsb::TableInfo info = layoutFor(data[0]);
    const size_t keyLength = std::min<size_t>(data[1], size - 2);
    const std::string key(reinterpret_cast<const char*>(data + 2), keyLength);
    const std::string value(reinterpret_cast<const char*>(data + 2 + keyLength), size - 2 - keyLength);
    const tsb::TableRecord row{key.data(), key.size(), value.data(), value.size()};
    const Tavrin::FactorDataRecord record(info, row);
    for (int32_t i = -1; i <= static_cast<int32_t>(info.columns.size()); ++i) {
        double x = 0.0;
        record.getDouble(i, x);
    }
    algo::FieldFrame frame;
    record.getFieldFrame(frame);
    if (frame.date != record.date || frame.report != record.report) {
        if (!(frame.values.empty() && frame.date == 0)) std::abort();
    }
    return 0;
}
