// Arbitrary bytes as stored catalogue values, row values and store records: the first byte picks
// the reader, the rest is its input. Decoders must answer bad bytes with an error code or the
// codec's exception, never read outside their input; what decodes must encode to bytes that
// decode to the same thing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "framework/codec/zel_exception.h"
#include "framework/codec/zel_stream.h"
#include "store/rocks_wrapper.h"
#include "store/store_records.h"
#include "store/table_keys.h"
#include "store/table_manager.h"

namespace {

// Aborts instead of throwing, so a failed check ends the run even where a caller catches
// exceptions, and it still works in builds that compile assert out.
void require(bool condition) {
    if (!condition) std::abort();
}

template <typename T>
std::string encode(const T& value) {
    kiv::ZelOutputStream<kiv::BufferWriterString> os;
    value.writeTo(os);
    return os.takeBuffer();
}

// Compares encodings rather than values, so T needs only readFrom and writeTo. The input itself is
// not compared with the first encoding: different bytes may decode to the same value.
template <typename T>
void roundTrip(std::string_view bytes) {
    T value;
    try {
        kiv::ZelInputStream is(bytes.data(), bytes.size());
        value.readFrom(is);
    } catch (const kiv::ZelException&) {
        return;
    }
    const std::string once = encode(value);
    T again;
    kiv::ZelInputStream is(once.data(), once.size());
    // Outside the try on purpose: bytes our own encoder wrote must decode, so an exception here
    // escapes and ends the run.
    again.readFrom(is);
    require(encode(again) == once);
}

// Nothing is caught here, so these readers have to report bad bytes through their result; an
// exception would end the run.
void catalogue(uint8_t pick, std::string_view bytes) {
    switch (pick % 4) {
        case 0: {
            tsb::TableInfo info;
            if (tsb::TableManager::decodeTable(bytes, info) == 0) {
                tsb::TableInfo back;
                require(tsb::TableManager::decodeTable(tsb::TableManager::encodeTable(info), back) == 0);
            }
            break;
        }
        case 1: {
            // The same bytes serve twice: up to 48 of them as the column name in the key, and all
            // of them as the value. substr shortens the name when the input is shorter.
            const std::string key = tsb::TableManager::columnKey("t", std::string(bytes.substr(0, 48)));
            tsb::ColumnInfo column;
            uint8_t position = 0;
            if (tsb::TableManager::decodeColumn(key, bytes, column, position) == 0) {
                // Only the size is checked: encoding a decoded column again may not need more
                // bytes than it was read from.
                require(tsb::TableManager::encodeColumn(column, position).size() <= bytes.size());
            }
            break;
        }
        case 2: {
            tsb::StatisInfo info;
            if (tsb::TableManager::decodeStatis(bytes, info) == 0) {
                tsb::StatisInfo back;
                require(tsb::TableManager::decodeStatis(tsb::TableManager::encodeStatis(info), back) == 0);
                require(back.text == info.text);
            }
            break;
        }
        case 3: {
            // The first bytes choose the column types, the rest is the row value.
            std::vector<tsb::ColumnInfo> columns;
            // With a first byte of 10, count is 2: bytes 1 and 2 describe the columns and the row
            // value starts at byte 3. A describing byte of 45 gives colType 5 and size 2.
            const size_t count = bytes.empty() ? 0 : static_cast<uint8_t>(bytes[0]) % 8;
            for (size_t i = 0; i < count && i + 1 < bytes.size(); ++i) {
                tsb::ColumnInfo column;
                column.colType = static_cast<uint8_t>(bytes[i + 1]) % 20;
                column.size = static_cast<uint8_t>(bytes[i + 1]) / 20;
                columns.push_back(column);
            }
            // substr throws when the start lies past the end, so a short input is clamped to an
            // empty row value.
            const std::string_view value = bytes.substr(std::min(bytes.size(), count + 1));
            const tsb::TableRecord record{nullptr, 0, value.data(), value.size()};
            // Runs one index past the last column, so an out-of-range field is tried too. The
            // result is ignored; only surviving the call counts.
            for (size_t i = 0; i <= columns.size(); ++i) {
                tsb::TableManager::getFieldPosition(static_cast<int32_t>(i), columns, record);
            }
            break;
        }
    }
}

void records(uint8_t pick, std::string_view bytes) {
    switch (pick % 16) {
        case 0: roundTrip<tsb::RocksPeer>(bytes); break;
        case 1: {
            tsb::SelfCmd cmd;
            // Success is true here, whereas the catalogue decoders return 0.
            if (tsb::RocksWrapper::decodeSelfCmd(bytes, cmd)) {
                tsb::SelfCmd back;
                require(tsb::RocksWrapper::decodeSelfCmd(tsb::RocksWrapper::encodeSelfCmd(cmd), back));
                require(back.params == cmd.params && back.opCmd == cmd.opCmd);
            }
            break;
        }
        case 2: roundTrip<tsb::BinLog>(bytes); break;
        case 3: roundTrip<tsb::WalData>(bytes); break;
        case 4: roundTrip<tsb::BinLogReq>(bytes); break;
        case 5: roundTrip<tsb::BinLogRsp>(bytes); break;
        case 6: roundTrip<tsb::AppendBinLogReq>(bytes); break;
        case 7: roundTrip<tsb::AppendBinLogRsp>(bytes); break;
        case 8: roundTrip<tsb::AddSlaveRsp>(bytes); break;
        case 9: roundTrip<tsb::WriteWalRsp>(bytes); break;
        case 10: roundTrip<tsb::InstMemInf>(bytes); break;
        case 11: roundTrip<tsb::SlavePeerInf>(bytes); break;
        case 12: roundTrip<tsb::InstInf>(bytes); break;
        case 13: roundTrip<tsb::InstInfRsp>(bytes); break;
        case 14: roundTrip<tsb::DataItemBin>(bytes); break;
        case 15: roundTrip<tsb::DataUpdateNtf>(bytes); break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Without a first byte there is no reader to pick, and size - 1 would wrap around.
    if (size == 0) return 0;
    const uint8_t pick = data[0];
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (pick < 64) {
        catalogue(pick, bytes);
    } else {
        // A first byte of 70 becomes 6 here and picks AppendBinLogReq.
        records(static_cast<uint8_t>(pick - 64), bytes);
    }
    return 0;
}
