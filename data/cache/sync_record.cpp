/*
 * Turns a table's synchronisation record into the bytes of one store row and back. The append
 * functions add to the caller's string, so a key or value can be built behind bytes already there.
 * Writing and reading mirror each other field by field, so a change to one side needs the same
 * change to the other. Reading checks sizes before it touches the bytes and reports what it could
 * not read as a status.
 */
#include "data/cache/sync_record.h"

#include <cstring>
#include <exception>
#include <vector>

#include "framework/codec/zel_stream.h"
#include "protocol/datafield.h"
#include "store/table_keys.h"

namespace Tavrin {
namespace {

// A LEB128 length takes at most five bytes for a 32-bit count.
constexpr size_t kMaxLengthBytes = 5;

// Written byte by byte, so the result does not depend on the machine's byte order: 20240105
// (0x0134D6E9) is stored as E9 D6 34 01.
template <typename Int>
void appendLittleEndian(std::string& out, Int value) {
    auto bits = static_cast<std::make_unsigned_t<Int>>(value);
    for (size_t i = 0; i < sizeof bits; ++i, bits >>= 8) out.push_back(static_cast<char>(bits & 0xFF));
}

// Rebuilds the value from its highest byte down. The caller must know that sizeof(Int) bytes
// follow offset; nothing is checked here.
template <typename Int>
Int readLittleEndian(std::string_view bytes, size_t offset) {
    std::make_unsigned_t<Int> bits = 0;
    for (size_t i = sizeof bits; i-- > 0;) bits = (bits << 8) | static_cast<unsigned char>(bytes[offset + i]);
    return static_cast<Int>(bits);
}

// 300 is written as AC 02: the low seven bits with the continue bit, then 2. A length of 0 still
// takes one byte, 00.
void appendLength(std::string& out, uint32_t length) {
    do {
        uint8_t byte = length & 0x7F;
        length >>= 7;
        if (length != 0) byte |= 0x80;
        out.push_back(static_cast<char>(byte));
    } while (length != 0);
}

// The length and its own size; false when the bytes end inside it or it runs past five bytes.
bool readLength(std::string_view bytes, size_t offset, uint64_t& length, size_t& used) {
    length = 0;
    for (used = 0; used < kMaxLengthBytes && offset + used < bytes.size(); ++used) {
        const auto byte = static_cast<unsigned char>(bytes[offset + used]);
        // Collected in 64 bits, since five groups of seven bits can exceed 32.
        length |= static_cast<uint64_t>(byte & 0x7F) << (7 * used);
        if ((byte & 0x80) == 0) {
            ++used;
            return true;
        }
    }
    return false;
}

// A view into name, which must outlive it; without a NUL it covers the whole string.
std::string_view nameOf(const std::string& name) {
    return std::string_view(name).substr(0, std::string_view(name).find('\0'));
}

}  // namespace

tsb::TableInfo syncInfoTableInfo() {
    tsb::TableInfo info;
    info.name = kSyncInfoTable;
    info.primaryKeyColumns = {tsb::makeColumn("name", 5, static_cast<int32_t>(kSyncNameBytes), 1)};
    info.columns = {tsb::makeColumn("min_date", 3), tsb::makeColumn("max_date", 3), tsb::makeColumn("cur_date", 3),
                    tsb::makeColumn("sync_time", 7), tsb::makeColumn("dates", 4)};
    return info;
}

bool syncNameFits(const std::string& name) { return nameOf(name).size() <= kSyncNameBytes; }

void appendSyncName(std::string& key, const std::string& name) {
    const std::string_view bytes = nameOf(name);
    key.append(bytes.data(), bytes.size());
    // The count is unsigned: a name over 48 bytes would wrap it, so syncNameFits comes first.
    key.append(kSyncNameBytes - bytes.size(), '\0');
}

void appendSyncValue(std::string& value, const TableSyncInfo& info) {
    appendLittleEndian(value, info.min_date);
    appendLittleEndian(value, info.max_date);
    appendLittleEndian(value, info.cur_date);
    appendLittleEndian(value, info.sync_time);
    algo::VectorInt dates;
    dates.values.assign(info.dates.begin(), info.dates.end());
    kiv::ZelOutputStream<kiv::BufferWriterString> os;
    dates.writeTo(os);
    const std::string encoded = os.takeBuffer();
    appendLength(value, static_cast<uint32_t>(encoded.size()));
    value += encoded;
}

SyncValueStatus readSyncRecord(std::string_view nameBytes, std::string_view value, TableSyncInfo& out) {
    // A name that fills all 48 bytes has no padding and is taken whole.
    if (!nameBytes.empty() && nameBytes.back() == '\0') nameBytes = nameBytes.substr(0, nameBytes.find('\0'));
    out.name.assign(nameBytes.data(), nameBytes.size());
    out.dates.clear();
    // The numbers in out keep what the caller passed in, so they are 0 only in a fresh record.
    if (value.size() < kSyncFixedValueBytes) return SyncValueStatus::ShortDates;
    out.min_date = readLittleEndian<int32_t>(value, 0);
    out.max_date = readLittleEndian<int32_t>(value, 4);
    out.cur_date = readLittleEndian<int32_t>(value, 8);
    out.sync_time = readLittleEndian<int64_t>(value, 12);
    uint64_t length = 0;
    size_t used = 0;
    if (!readLength(value, kSyncFixedValueBytes, length, used)) return SyncValueStatus::ShortDates;
    // readLength stayed inside value, so the subtraction cannot go below zero.
    if (value.size() - kSyncFixedValueBytes - used < length) return SyncValueStatus::ShortDates;
    if (length == 0) return SyncValueStatus::Ok;
    try {
        algo::VectorInt dates;
        kiv::ZelInputStream is(value.data() + kSyncFixedValueBytes + used, static_cast<size_t>(length));
        dates.readFrom(is);
        out.dates.insert(dates.values.begin(), dates.values.end());
    } catch (const std::exception&) {
        return SyncValueStatus::BadDates;
    }
    return SyncValueStatus::Ok;
}

}  // namespace Tavrin
