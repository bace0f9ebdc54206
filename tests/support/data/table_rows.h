#pragma once
// The number of rows a store table holds (0 for a table that does not exist).

#include <cstddef>
#include <string>

#include "store/table_keys.h"
#include "store/table_manager.h"

namespace tavrin_test {

inline size_t tableRowCount(const tsb::RocksWrapperPtr& store, const std::string& table) {
    tsb::TableManager manager(store);
    const auto reader = manager.getTableHelper(table);
    size_t count = 0;
    if (reader) {
        reader->travelRecord(tsb::makeTableKeyPrefix(reader->getTableInfo()), [&](const tsb::TableRecord&) {
            ++count;
            return true;
        });
    }
    return count;
}

}  // namespace tavrin_test
