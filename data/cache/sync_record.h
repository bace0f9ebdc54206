#pragma once
// The stored form of a synchronisation record in the cache table "t_table_sync_info".
// Key: the table's 4-byte id, then the name zero-padded to 48 bytes (52 bytes).
// Value: min_date, max_date, cur_date (int32), sync_time (int64), all little-endian, then an
// unsigned LEB128 length and that many bytes of an encoded algo::VectorInt of the dates.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "data/cache/local_cache.h"
#include "store/table_records.h"

namespace Tavrin {

inline constexpr size_t kSyncNameBytes = 48;
inline constexpr size_t kSyncKeyBytes = kTableIdBytes + kSyncNameBytes;
inline constexpr size_t kSyncFixedValueBytes = 20;

// The description "t_table_sync_info" is created with.
tsb::TableInfo syncInfoTableInfo();

// The name's bytes up to the first NUL; false when they do not fit the key.
bool syncNameFits(const std::string& name);
// Appends the 48 name bytes of a key (the name must fit).
void appendSyncName(std::string& key, const std::string& name);
// Appends the value bytes of a record.
void appendSyncValue(std::string& value, const TableSyncInfo& info);

enum class SyncValueStatus { Ok, ShortDates, BadDates };

// Reads a record from its key bytes after the table id and its value. The name ends at the first
// zero byte; a value too short for its dates leaves them empty (ShortDates); dates that do not
// decode leave them empty (BadDates). Values shorter than the fixed part leave the fields 0.
SyncValueStatus readSyncRecord(std::string_view nameBytes, std::string_view value, TableSyncInfo& out);

}  // namespace Tavrin
