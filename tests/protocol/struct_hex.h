#pragma once
// Encoded structs as hexadecimal text and back, for golden-byte tables, and the check that a
// body missing each of its required fields in turn names that field's tag.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "framework/codec/zel_exception.h"
#include "protocol/generic_struct.h"

namespace protocol_test {

inline Bytes hex(const char* text) {
    Bytes bytes;
    unsigned value;
    int used;
    while (std::sscanf(text, " %2x%n", &value, &used) == 1) {
        bytes.push_back(static_cast<char>(value));
        text += used;
    }
    return bytes;
}

inline std::string toHex(const Bytes& bytes) {
    std::string text;
    char byte[4];
    for (char c : bytes) {
        std::snprintf(byte, sizeof byte, text.empty() ? "%02X" : " %02X",
                      static_cast<unsigned char>(c));
        text += byte;
    }
    return text;
}

template <typename T>
std::string encodedHex(const T& value) {
    return toHex(encode(value));
}

// What a default-constructed T encodes to; tables of these pair a struct with its golden bytes.
template <typename T>
std::string defaultHex() {
    return encodedHex(T());
}

using DefaultHexCase = std::pair<const char*, std::string (*)()>;

inline void expectDefaultHex(const std::vector<DefaultHexCase>& cases) {
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(cases[i].second(), cases[i].first) << "case " << i;
}

// `fields` are the hex texts of a body's fields with their tags, in order; leaving out each
// required one must fail the decode with that tag.
template <typename T>
void expectEachRequiredTagReported(const std::vector<std::pair<int, const char*>>& fields) {
    for (size_t drop = 0; drop < fields.size(); ++drop) {
        std::string body;
        for (size_t i = 0; i < fields.size(); ++i) {
            if (i != drop) body += std::string(fields[i].second) + " ";
        }
        const std::string expected =
            "require field not exist, tag: " + std::to_string(fields[drop].first);
        try {
            decode<T>(hex(body.c_str()));
            ADD_FAILURE() << "decoded without tag " << fields[drop].first;
        } catch (const kiv::ZelDecodeRequireNotExist& error) {
            const std::string message = error.what();
            EXPECT_EQ(message.substr(0, expected.size()), expected);
            EXPECT_FALSE(message.size() > expected.size() && isdigit(message[expected.size()]))
                << message;
        }
    }
}

}  // namespace protocol_test
