#pragma once
// Hex helpers and error matchers for the codec tests.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "framework/codec/zel_stream.h"

namespace codec_test {

// "11 01 2C" -> bytes; spaces are ignored.
inline std::vector<char> hexBytes(std::string_view text) {
    std::vector<char> out;
    int high = -1;
    for (char c : text) {
        int nibble;
        if (c >= '0' && c <= '9')
            nibble = c - '0';
        else if (c >= 'A' && c <= 'F')
            nibble = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            nibble = c - 'a' + 10;
        else
            continue;
        if (high < 0) {
            high = nibble;
        } else {
            out.push_back(static_cast<char>(high << 4 | nibble));
            high = -1;
        }
    }
    return out;
}

inline std::string toHex(const char* data, size_t size) {
    std::string out;
    char piece[4];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(piece, sizeof piece, i == 0 ? "%02X" : " %02X",
                      static_cast<unsigned char>(data[i]));
        out += piece;
    }
    return out;
}
inline std::string toHex(const std::vector<char>& bytes) {
    return toHex(bytes.data(), bytes.size());
}

// Runs `fill` on a fresh vector-backed stream and returns the bytes as hex.
template <typename Fill>
std::string writtenHex(Fill fill) {
    kiv::ZelOutputStream<kiv::BufferWriterVector> os;
    fill(os);
    return toHex(os.takeBuffer());
}

// Expects `action` to throw exactly E (not a subclass of it) with `message`.
template <typename E, typename Action>
void expectError(Action action, const std::string& message) {
    try {
        action();
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const kiv::ZelException& error) {
        EXPECT_EQ(typeid(error), typeid(E)) << error.what();
        EXPECT_EQ(std::string(error.what()), message);
    }
}

}  // namespace codec_test
