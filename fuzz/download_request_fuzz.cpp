// Arbitrary bytes through the download server's request path: the first byte seeds the sizes
// of the receives the rest is cut into; each receive goes through the accumulator, and each
// synchronisation it completes through the parser and the field checks. Memory held must stay
// bounded, every completed object must be delimited by its braces, and a request that passes
// the checks must survive the client's writer and read back the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "data/download/download_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    uint32_t seed = data[0] | 1u;
    Tavrin::RequestAccumulator accumulator;
    while (!bytes.empty()) {
        seed = seed * 1103515245u + 12345u;
        const size_t chunk = std::min<size_t>(bytes.size(), 1 + (seed >> 16) % 64);
        for (const auto& frame : accumulator.feed(bytes.substr(0, chunk))) {
            if (frame.kind != Tavrin::RequestAccumulator::Kind::Sync) continue;
            if (frame.json.empty() || frame.json.back() != '}') std::abort();
            Tavrin::SyncRequest request;
            if (Tavrin::parseSyncRequest(frame.json, request) != 0) continue;
            const int start = static_cast<int>(request.startDate);
            const int end = static_cast<int>(request.endDate);
            const std::string again = Tavrin::buildSyncRequest(request.table, start, end, request.symbols);
            Tavrin::SyncRequest reread;
            if (again[0] != '1' || Tavrin::parseSyncRequest(std::string_view(again).substr(1), reread) != 0) {
                std::abort();
            }
            if (reread.table != request.table || reread.symbols != request.symbols ||
                static_cast<int>(reread.startDate) != start || static_cast<int>(reread.endDate) != end) {
                std::abort();
            }
        }
        if (accumulator.pending() > Tavrin::RequestAccumulator::kMaxRequestBytes + 1) std::abort();
        bytes.remove_prefix(chunk);
    }
    return 0;
}
