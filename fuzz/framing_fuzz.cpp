// Feeds arbitrary bytes, in arbitrary chunks, to the network buffer's length-prefixed framing and
// checks it against a plain string mirror of the queued bytes.
//
// Input: byte 0 picks the minimum length, byte 1 the maximum; then each chunk is one size byte
// (1-16) followed by that many bytes.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "framework/net/rz_network_buffer.h"

namespace {

using kiv::RZ_NetWorkBuffer;

void check(bool condition) {
    if (!condition) std::abort();
}

uint32_t bigEndian(const std::string& bytes) {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    return value;
}

// What the framing must answer for the mirrored bytes.
RZ_NetWorkBuffer::PACKET_TYPE expectedResult(const std::string& mirror, uint32_t minLength,
                                             uint32_t maxLength) {
    if (mirror.size() < 4) return RZ_NetWorkBuffer::PACKET_INCOMPLETE;
    uint32_t length = bigEndian(mirror);
    if (length < std::max<uint32_t>(minLength, 4) || length > maxLength) {
        return RZ_NetWorkBuffer::PACKET_INVALID;
    }
    return mirror.size() < length ? RZ_NetWorkBuffer::PACKET_INCOMPLETE
                                  : RZ_NetWorkBuffer::PACKET_COMPLETE;
}

void drainPackets(RZ_NetWorkBuffer& buffer, std::string& mirror, uint32_t minLength,
                  uint32_t maxLength) {
    for (;;) {
        auto expected = expectedResult(mirror, minLength, maxLength);
        std::vector<char> body;
        auto result = buffer.parseLengthPrefixed(body, minLength, maxLength);
        check(result == expected);
        if (result == RZ_NetWorkBuffer::PACKET_INVALID) {
            // A transport closes such a connection; start afresh.
            buffer.clearBuffers();
            mirror.clear();
            return;
        }
        if (result == RZ_NetWorkBuffer::PACKET_INCOMPLETE) return;
        uint32_t length = bigEndian(mirror);
        check(std::string(body.begin(), body.end()) == mirror.substr(4, length - 4));
        mirror.erase(0, length);
        check(buffer.length() == mirror.size());
    }
}

void checkReads(const RZ_NetWorkBuffer& buffer, const std::string& mirror) {
    check(buffer.length() == mirror.size());
    check(buffer.allAsString() == mirror);
    static const std::string pattern = "\r\n";
    auto found = buffer.search(buffer.begin(), buffer.end(), pattern.data(), pattern.data() + 2);
    size_t at = mirror.find(pattern);
    size_t expected = at == std::string::npos ? mirror.size() : at;
    check(static_cast<size_t>(found - buffer.begin()) == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static const uint32_t kMaxima[] = {0, 4, 5, 9, 64, 4096, 10485760, 209715200, 0xFFFFFFFF};
    uint32_t minLength = data[0] % 9;
    uint32_t maxLength = kMaxima[data[1] % (sizeof kMaxima / sizeof kMaxima[0])];

    RZ_NetWorkBuffer buffer;
    std::string mirror;
    size_t at = 2;
    while (at < size) {
        size_t chunk = std::min<size_t>(data[at] % 16 + 1, size - at - 1);
        ++at;
        buffer.addBuffer(reinterpret_cast<const char*>(data + at), chunk);
        mirror.append(reinterpret_cast<const char*>(data + at), chunk);
        at += chunk;
        checkReads(buffer, mirror);
        drainPackets(buffer, mirror, minLength, maxLength);
    }
    return 0;
}
