#include <gtest/gtest.h>

#include <string>

#include "data/bar/bar_group.h"
#include "framework/codec/zel_exception.h"
#include "framework/codec/zel_stream.h"
#include "framework/util/compress_util.h"

namespace {

std::string hex(const std::string& bytes) {
    std::string out;
    char b[4];
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof b, out.empty() ? "%02X" : " %02X", c);
        out += b;
    }
    return out;
}

std::string unhex(const char* text) {
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == ' ') continue;
        out.push_back(static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16)));
        ++p;
    }
    return out;
}

TEST(BarGroupBin, GoldenBytesAndTheirDecoding) {
    algo::KBarGroupBin group;
    group.timeSpan = 60;
    algo::TimeStampKBar entry;
    entry.timeStamp = 1000;
    group.bars.push_back(entry);
    const std::string bytes = Tavrin::encodeKBarGroupBin(group);
    EXPECT_EQ(hex(bytes), "10 3C 29 00 01 0A 01 03 E8 0B");

    algo::KBarGroupBin back;
    Tavrin::decodeKBarGroupBin(bytes, back);
    EXPECT_EQ(back.timeSpan, 60);
    EXPECT_TRUE(back.groupKey.empty());
    ASSERT_EQ(back.bars.size(), 1u);
    EXPECT_EQ(back.bars[0].timeStamp, 1000);
    EXPECT_TRUE(back.bars[0].barBin.empty());
    const algo::KBar bar = Tavrin::unpackKBar(back.bars[0]);
    EXPECT_EQ(bar.timeStop, 0);
    EXPECT_EQ(bar.symbol, "");
}

TEST(BarGroupBin, OmittedFieldsAndLongKeys) {
    algo::KBarGroupBin empty;
    EXPECT_EQ(Tavrin::encodeKBarGroupBin(empty), "");
    empty.timeSpan = 300;
    EXPECT_EQ(hex(Tavrin::encodeKBarGroupBin(empty)), "11 01 2C");  // no bars: no tag 2

    algo::KBarGroupBin zeroStamp;
    zeroStamp.bars.resize(1);
    EXPECT_EQ(hex(Tavrin::encodeKBarGroupBin(zeroStamp)), "29 00 01 0A 0B");

    algo::KBarGroupBin longKey;
    longKey.groupKey.assign(300, 'k');
    const std::string bytes = Tavrin::encodeKBarGroupBin(longKey);
    EXPECT_EQ(hex(bytes.substr(0, 5)), "07 00 00 01 2C");  // type 7, four-byte length
    algo::KBarGroupBin back;
    Tavrin::decodeKBarGroupBin(bytes, back);
    EXPECT_EQ(back.groupKey, longKey.groupKey);
}

TEST(BarGroupBin, EmptyInputLeavesTheGroup) {
    algo::KBarGroupBin group;
    group.timeSpan = 5;
    Tavrin::decodeKBarGroupBin("", group);
    EXPECT_EQ(group.timeSpan, 5);
}

TEST(BarGroupBin, DecodeErrorsNameTheFault) {
    struct Case {
        const char* bytes;
        const char* text;
    };
    const Case cases[] = {
        {"10", "buffer overflow"},
        {"20 01", "read 'vector' type mismatch"},
        {"29 01 03 E8 0A 0B 00 00 00 00 00 00 00 00 00 00 00 00 00 00", "invalid size"},
        {"29 00 01 00 05", "read 'struct' type mismatch"},
        {"29 00 01 1A 0B", "require field not exist"},
    };
    for (const Case& c : cases) {
        algo::KBarGroupBin group;
        try {
            Tavrin::decodeKBarGroupBin(unhex(c.bytes), group);
            ADD_FAILURE() << c.bytes << " decoded";
        } catch (const kiv::ZelDecodeException& e) {
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << c.bytes << ": " << e.what();
        }
    }
}

TEST(BarGroupBin, PackedGroupSurvivesCompression) {
    algo::KBarGroup group;
    group.key = "600000.SH";
    group.timeSpan = 60;
    algo::KBar partial;
    partial.tradeDate = 20240102;
    partial.close = 10.5;
    group.bars.push_back(partial);
    algo::KBar full = partial;
    full.symbol = "600000.SH";
    full.timeStop = 1704159060000;
    full.high = 11;
    full.isSuspended = 1;
    group.bars.push_back(full);

    std::string block;
    ASSERT_TRUE(Tavrin::compressKBarGroup(group, block));
    std::string bytes;
    ASSERT_TRUE(Tavrin::lz4UncompressRetry(block.data(), block.size(), bytes));
    algo::KBarGroupBin bin;
    Tavrin::decodeKBarGroupBin(bytes, bin);
    EXPECT_EQ(bin.bars[1].timeStamp, full.timeStop);
    const algo::KBarGroup back = Tavrin::unpackKBarGroup(bin);
    EXPECT_EQ(back.key, group.key);
    EXPECT_EQ(back.timeSpan, 60);
    ASSERT_EQ(back.bars.size(), 2u);
    EXPECT_EQ(back.bars[0].tradeDate, 20240102);
    EXPECT_EQ(back.bars[0].close, 10.5);
    EXPECT_EQ(back.bars[0].high, 0.0);
    EXPECT_EQ(back.bars[0].symbol, "");
    EXPECT_EQ(back.bars[1].symbol, full.symbol);
    EXPECT_EQ(back.bars[1].isSuspended, 1);
}

TEST(BarGroupBin, UncompressRetryGuessesTheSize) {
    std::string out = "kept";
    EXPECT_FALSE(Tavrin::lz4UncompressRetry("", 0, out));
    EXPECT_FALSE(Tavrin::lz4UncompressRetry("\xF0\x01xx", 4, out));
    EXPECT_EQ(out, "kept");
    // Compresses 1000:1, beyond 16x the input: found on a later, doubled attempt.
    const std::string zeros(20000, '\0');
    std::string block;
    ASSERT_TRUE(kiv::CompressUtil::lz4Compress(zeros.data(), zeros.size(), block));
    ASSERT_LT(block.size() * 16, zeros.size());
    ASSERT_TRUE(Tavrin::lz4UncompressRetry(block.data(), block.size(), out));
    EXPECT_EQ(out, zeros);
}

}  // namespace
