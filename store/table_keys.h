#pragma once
// Byte forms shared by the catalogue and the table readers and writers: big-endian ids, the
// fixed 48-byte names, varint-prefixed texts, column widths and the data key of a row.
//
//   data key  = BE32(table id) + primary-key columns, each in its width
//   row value = value columns in order, variable-width ones with a varint length in front

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/table_records.h"

namespace tsb {

inline constexpr size_t kNameWidth = 48;
inline constexpr size_t kMaxVarintBytes = 5;

std::string toBigEndian32(uint32_t value);
std::string toBigEndian64(uint64_t value);
// The first 4 bytes of `bytes` read big-endian; nullopt when there are fewer.
std::optional<uint32_t> readBigEndian32(std::string_view bytes);

// The bytes of `name` up to its first zero byte and at most 48 of them, zero-padded to 48.
std::string name48(std::string_view name);

void appendVarint(std::string& out, uint32_t value);
size_t varintLength(uint32_t value);
// Reads a varint at `pos`; on success moves `pos` past it. Fails (pos unchanged) on a value
// that ends early or runs past 5 bytes.
bool readVarint(std::string_view bytes, size_t& pos, uint32_t& value);
void appendVarintString(std::string& out, std::string_view text);
// Reads a varint string at `pos`; fails without moving when the length runs past the bytes.
bool readVarintString(std::string_view bytes, size_t& pos, std::string& text);

void appendLittleEndian32(std::string& out, uint32_t value);
void appendLittleEndian64(std::string& out, uint64_t value);
uint32_t readLittleEndian32(const char* bytes);
uint64_t readLittleEndian64(const char* bytes);

// Column types: X(code, fixed width in a row, 0 for a varint-prefixed column, key-usable).
#define TSB_COLUMN_TYPES(X) \
    X(2, 8, true)           \
    X(3, 4, true)           \
    X(4, 0, false)          \
    X(5, 0, true)           \
    X(6, 8, true)           \
    X(7, 8, true)           \
    X(8, 8, true)           \
    X(9, 4, true)           \
    X(10, 8, true)          \
    X(11, 1, true)          \
    X(12, 1, true)          \
    X(13, 0, false)

inline constexpr int32_t kColumnTypeFixedText = 5;
// One encoded frame, the single value column of a factor frame table: stored in catalogues,
// with no width the store knows (nothing after it in a row can be placed).
inline constexpr int32_t kColumnTypeFrame = 17;

// Width of a fixed-width column (type 5: its size); nullopt for variable-width types and
// codes without a width.
std::optional<uint32_t> fixedColumnWidth(const ColumnInfo& column);
bool isVariableWidthType(int32_t colType);
bool isKeyColumnType(int32_t colType);
// One of the codes above, or kColumnTypeFrame: what a column record may hold.
bool isKnownColumnType(int32_t colType);

// A column description (flags bit 0 marks a primary-key column).
ColumnInfo makeColumn(std::string name, int32_t colType, int32_t size = 0, uint32_t flags = 0);

// BE32 of the table's id.
std::string makeTableKeyPrefix(const TableInfo& info);

// Name of data column family `index`: "cf_data", then "cf_data_1" to "cf_data_63".
inline constexpr uint32_t kDataFamilyCount = 64;
std::string dataFamilyName(uint32_t index);

// The smallest key above every key that begins with `prefix`; empty when none exists (all 0xFF).
std::string prefixSuccessor(std::string prefix);

}  // namespace tsb
