// Short-text hashing and equality: every byte of every length counts, and a table keyed by
// std::string is searched with a view.

#include "framework/util/rz_short_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <unordered_map>

namespace {

using kiv::RZ_ShortText;

TEST(ShortTextTest, EveryByteOfEveryLengthCounts) {
    for (size_t n = 0; n <= 24; ++n) {
        std::string text;
        // Letters run from 'A' to at most 'X', so the '#' put in below always differs from the
        // byte it replaces.
        for (size_t i = 0; i < n; ++i) text += static_cast<char>('A' + i);
        const std::string copy = text;
        EXPECT_TRUE(RZ_ShortText::same(text, copy)) << n;
        EXPECT_EQ(kiv::RZ_ShortTextHash()(text), kiv::RZ_ShortTextHash()(copy)) << n;
        // Only the length differs here; for n = 0 an empty text is compared with "x".
        EXPECT_FALSE(RZ_ShortText::same(text, text + "x")) << n;
        for (size_t i = 0; i < n; ++i) {
            std::string changed = text;
            changed[i] = '#';
            EXPECT_FALSE(RZ_ShortText::same(text, changed)) << n << " at " << i;
            // Different texts may share a hash in general; this holds the hash to telling these
            // single-byte changes apart.
            EXPECT_NE(kiv::RZ_ShortTextHash()(text), kiv::RZ_ShortTextHash()(changed)) << n << " at " << i;
        }
    }
}

TEST(ShortTextTest, ATableKeyedByTextsIsSearchedWithAView) {
    std::unordered_map<std::string, int, kiv::RZ_ShortTextHash, kiv::RZ_ShortTextEqual> table;
    for (int i = 0; i < 1000; ++i) table[std::to_string(600000 + i) + ".CS"] = i;
    const std::string_view wanted = "600123.CS and more";
    // The nine characters "600123.CS" are followed by more text, not a terminator, so hashing and
    // comparison must respect the view's length.
    const auto found = table.find(wanted.substr(0, 9));
    ASSERT_NE(found, table.end());
    EXPECT_EQ(found->second, 123);
    EXPECT_EQ(table.find(std::string_view("600123.C")), table.end());
    EXPECT_EQ(table.size(), 1000u);
}

}  // namespace
