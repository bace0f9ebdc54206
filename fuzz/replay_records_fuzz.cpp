// The replay's stored records as they come off a store or a group: the first byte picks
//   0 a packed bar, 1 a packed quote (each: time text and symbol with a length byte, then the value),
//   2 a CSV tick line (a decoded line, written and read again, gives the same line),
//   3 a bar group record through algo::FileGroupBin::init,
//   4 a stored bar row, its key (length byte) and value (the rest), through the row decoder and
//     the bar source's decode: a row is refused unless its key is 32 bytes and its value at least
//     96, and an accepted one gives the key's time stop and the value's first twelve doubles.
// Nothing may crash, read past its input or allocate from a stored count.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/replay/replay_sources.h"
#include "engine/store/csv_format.h"
#include "tavrin/time_util.h"

namespace {

std::string take(const uint8_t*& data, size_t& size) {
    if (size == 0) return {};
    const size_t length = std::min<size_t>(data[0], size - 1);
    std::string out(reinterpret_cast<const char*>(data + 1), length);
    data += 1 + length;
    size -= 1 + length;
    return out;
}

// A time its text gives back: a year of four digits (the text cannot carry others).
bool textual(int64_t ms) {
    return algo::CSVFormat::timeTextToMs(Tavrin::TimeUtil::ms_to_time_string(ms)) == ms;
}

// The decoder's answer against the row's shape, and an accepted row's fields against its bytes;
// the bar source must take exactly the rows the decoder accepts.
void barRow(const std::string& key, const std::string& value) {
    Tavrin::StoredBarRow row;
    const bool accepted = Tavrin::decode_bar_row(key, value, row);
    if (accepted != (key.size() == Tavrin::kBarKeyBytes && value.size() >= Tavrin::kBarValueBytes)) std::abort();
    algo::FileTsbSDK source("600000.SH", 60, 20240102, nullptr);
    algo::Quote quote;
    if (source.decodeRow(key, value, quote) != accepted) std::abort();
    if (!accepted) return;
    uint64_t stop = 0;
    for (size_t i = 24; i < 32; ++i) stop = stop << 8 | static_cast<unsigned char>(key[i]);
    if (static_cast<uint64_t>(row.time_stop) != stop) std::abort();
    if (std::memcmp(row.values, value.data(), sizeof row.values) != 0) std::abort();
}

void csvLine(const std::string& line) {
    algo::Quote first;
    int64_t timeMs = 0;
    if (!algo::CSVFormat::deserialize(line, first, timeMs)) return;
    if (!textual(first.timeExch) || !textual(first.timeStamp) || !textual(first.timeSent)) return;
    // The first reading normalises (digits past "%f" and "%g" go); from then on the line is fixed.
    const std::string written = algo::CSVFormat::serialize(first);
    algo::Quote second;
    if (!algo::CSVFormat::deserialize(written, second, timeMs)) std::abort();
    if (algo::CSVFormat::serialize(second) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t mode = data[0] % 5;
    ++data;
    --size;
    switch (mode) {
        case 0:
        case 1: {
            const std::string timeText = take(data, size);
            const std::string symbol = take(data, size);
            const std::string value(reinterpret_cast<const char*>(data), size);
            if (mode == 0) {
                algo::KBar bar;
                algo::CSVFormat::doubleString2Bar(value, timeText, symbol, bar);
            } else {
                algo::Quote quote;
                if (algo::CSVFormat::doubleString2Quote(value, timeText, symbol, quote) &&
                    quote.bids.size() + quote.asks.size() > size / 16) {
                    std::abort();  // more levels than the bytes hold
                }
            }
            break;
        }
        case 2:
            csvLine(std::string(reinterpret_cast<const char*>(data), size));
            break;
        case 3: {
            algo::FileGroupBin group;
            try {
                group.init(std::string(reinterpret_cast<const char*>(data), size));
            } catch (const std::exception&) {
                break;
            }
            std::string line;
            int64_t timeMs = 0;
            while (group.getLine(line, timeMs)) {
            }
            break;
        }
        default: {
            const std::string key = take(data, size);
            barRow(key, std::string(reinterpret_cast<const char*>(data), size));
        }
    }
    return 0;
}
