/*
 * Encodes and decodes the bytes of keys and rows and answers what a column type code means for a
 * row's layout. Integers in keys are big-endian so that bytewise order is numeric order; those in
 * values are little-endian or varints. The readers that take a position move it only on success,
 * so a caller can chain them over one buffer.
 */
#include "store/table_keys.h"

namespace tsb {

std::string toBigEndian32(uint32_t value) {
    std::string out(4, '\0');
    for (int i = 3; i >= 0; --i, value >>= 8) out[i] = static_cast<char>(value & 0xFF);
    return out;
}

std::string toBigEndian64(uint64_t value) {
    std::string out(8, '\0');
    for (int i = 7; i >= 0; --i, value >>= 8) out[i] = static_cast<char>(value & 0xFF);
    return out;
}

// The cast to uint8_t matters where char is signed: a byte such as 0xFF would otherwise widen to
// all ones and wipe out the bytes read before it.
std::optional<uint32_t> readBigEndian32(std::string_view bytes) {
    if (bytes.size() < 4) return std::nullopt;
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<uint8_t>(bytes[i]);
    return value;
}

// The fixed width keeps "ab" from being a key prefix of "abc". Names that differ only after a zero
// byte or past 48 bytes come out equal.
std::string name48(std::string_view name) {
    const size_t zero = name.find('\0');
    if (zero != std::string_view::npos) name = name.substr(0, zero);
    std::string out(name.substr(0, kNameWidth));
    out.resize(kNameWidth, '\0');
    return out;
}

// Seven bits per byte, lowest first, with the top bit set on all but the last: 300 becomes AC 02.
void appendVarint(std::string& out, uint32_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

size_t varintLength(uint32_t value) {
    size_t length = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++length;
    }
    return length;
}

bool readVarint(std::string_view bytes, size_t& pos, uint32_t& value) {
    uint64_t result = 0;
    for (size_t i = 0; i < kMaxVarintBytes && pos + i < bytes.size(); ++i) {
        const uint8_t byte = static_cast<uint8_t>(bytes[pos + i]);
        result |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
        if ((byte & 0x80) == 0) {
            // Five bytes carry 35 bits, so the sum is kept in 64 and a value above 32 bits is
            // refused.
            if (result > UINT32_MAX) return false;
            value = static_cast<uint32_t>(result);
            pos += i + 1;
            return true;
        }
    }
    return false;
}

void appendVarintString(std::string& out, std::string_view text) {
    appendVarint(out, static_cast<uint32_t>(text.size()));
    out.append(text);
}

bool readVarintString(std::string_view bytes, size_t& pos, std::string& text) {
    size_t at = pos;
    uint32_t length = 0;
    // readVarint leaves `at` within the bytes, so the subtraction cannot wrap.
    if (!readVarint(bytes, at, length) || length > bytes.size() - at) return false;
    text.assign(bytes.substr(at, length));
    pos = at + length;
    return true;
}

void appendLittleEndian32(std::string& out, uint32_t value) {
    for (int i = 0; i < 4; ++i, value >>= 8) out.push_back(static_cast<char>(value & 0xFF));
}

void appendLittleEndian64(std::string& out, uint64_t value) {
    for (int i = 0; i < 8; ++i, value >>= 8) out.push_back(static_cast<char>(value & 0xFF));
}

// The caller must make sure that 4 bytes can be read.
uint32_t readLittleEndian32(const char* bytes) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(bytes[i]);
    return value;
}

uint64_t readLittleEndian64(const char* bytes) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(bytes[i]);
    return value;
}

namespace {

struct ColumnType {
    int32_t code;
    uint32_t width;
    bool keyUsable;
};

constexpr ColumnType kColumnTypes[] = {
#define TSB_COLUMN_TYPE_ROW(code, width, key) {code, width, key},
    TSB_COLUMN_TYPES(TSB_COLUMN_TYPE_ROW)
#undef TSB_COLUMN_TYPE_ROW
};

const ColumnType* findColumnType(int32_t code) {
    for (const ColumnType& type : kColumnTypes) {
        if (type.code == code) return &type;
    }
    return nullptr;
}

}  // namespace

std::optional<uint32_t> fixedColumnWidth(const ColumnInfo& column) {
    const ColumnType* type = findColumnType(column.colType);
    if (type == nullptr) return std::nullopt;
    // Type 5 has width 0 in the table like the varint types, so it must be handled before the
    // width test; its size may be 0, which counts as a width and not as a failure.
    if (column.colType == kColumnTypeFixedText) {
        if (column.size < 0) return std::nullopt;
        return static_cast<uint32_t>(column.size);
    }
    if (type->width == 0) return std::nullopt;
    return type->width;
}

bool isVariableWidthType(int32_t colType) {
    const ColumnType* type = findColumnType(colType);
    return type != nullptr && type->width == 0 && colType != kColumnTypeFixedText;
}

bool isKnownColumnType(int32_t colType) {
    return findColumnType(colType) != nullptr || colType == kColumnTypeFrame;
}

bool isKeyColumnType(int32_t colType) {
    const ColumnType* type = findColumnType(colType);
    return type != nullptr && type->keyUsable;
}

ColumnInfo makeColumn(std::string name, int32_t colType, int32_t size, uint32_t flags) {
    ColumnInfo column;
    column.colName = std::move(name);
    column.colType = colType;
    column.size = size;
    column.flags = flags;
    return column;
}

std::string makeTableKeyPrefix(const TableInfo& info) { return toBigEndian32(info.id); }

std::string dataFamilyName(uint32_t index) {
    return index == 0 ? std::string("cf_data") : "cf_data_" + std::to_string(index);
}

// Trailing 0xFF bytes cannot be raised, so they are dropped and the byte before them is raised
// instead: "a" FF gives "b", and 00 00 03 E8 gives 00 00 03 E9.
std::string prefixSuccessor(std::string prefix) {
    while (!prefix.empty()) {
        unsigned char& last = reinterpret_cast<unsigned char&>(prefix.back());
        if (last != 0xFF) {
            ++last;
            return prefix;
        }
        prefix.pop_back();
    }
    return prefix;
}

}  // namespace tsb
