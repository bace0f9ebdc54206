/*
 * Pins the byte form of bar groups and the LZ4 step around it. A group is packed, encoded and
 * compressed; the way back uncompresses by trying growing output sizes, decodes the entries and
 * unpacks the bars in them. The helpers at the top turn bytes into hex text and back, and build
 * LZ4 blocks by hand to an exact compressed and expanded size, so that a case can choose which
 * attempt succeeds. Encoded bytes are compared with literals, so a changed layout fails here even
 * while encoder and decoder still agree.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "data/bar/bar_group.h"
#include "framework/codec/zel_exception.h"
#include "framework/codec/zel_stream.h"
#include "framework/util/compress_util.h"

namespace {

std::string hex(const std::string& bytes) {
    std::string out;
    // Room for a space, two digits and the terminating NUL. The first byte goes without the space,
    // so 0x10 and 0x3C give "10 3C".
    char b[4];
    // Read as unsigned: a byte from 0x80 up in a signed char would widen to a negative int and
    // print more than two digits.
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof b, out.empty() ? "%02X" : " %02X", c);
        out += b;
    }
    return out;
}

// Takes two hex digits a byte and skips the spaces between bytes. Digits must come in pairs, as
// the extra step in the loop passes over the second one.
std::string unhex(const char* text) {
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == ' ') continue;
        out.push_back(static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16)));
        ++p;
    }
    return out;
}

// An LZ4 length extension: bytes of 255 add up until a byte below 255 ends the length, so 300 is
// written FF 2D and 255 is written FF 00. The closing byte is needed even when it is 0.
void appendLength(std::string& out, size_t extra) {
    for (; extra >= 255; extra -= 255) out.push_back('\xFF');
    out.push_back(static_cast<char>(extra));
}

// A raw LZ4 block of `literals` literal bytes, a match of `match` bytes at offset 1 (none when
// 0), then the five literals a block ends with; `literals` + `match` + 5 bytes of output.
std::string lz4Block(size_t literals, size_t match) {
    std::string out;
    // LZ4 stores a match length less its minimum of 4, so `match` must be 0 or at least 4; 1 to 3
    // would wrap around. With 0 the block expands to `literals` bytes alone, without the closing
    // five.
    const size_t matchCode = match == 0 ? 0 : match - 4;
    out.push_back(static_cast<char>((std::min<size_t>(literals, 15) << 4) | std::min<size_t>(matchCode, 15)));
    // A nibble of 15 announces that more length follows, so exactly 15 literals still need an
    // extension byte of 0.
    if (literals >= 15) appendLength(out, literals - 15);
    out.append(literals, 'a');
    if (match == 0) return out;
    // Offset 1, low byte first, repeats the last 'a' over and over, so at least one literal has to
    // stand before the match.
    out += std::string("\x01\x00", 2);
    if (matchCode >= 15) appendLength(out, matchCode - 15);
    out.push_back('\x50');
    out.append(5, 'z');
    return out;
}

// The block of exactly `size` bytes that expands to `output` bytes.
std::string lz4BlockOf(size_t size, size_t output) {
    // One more literal means a match shorter by one, so the expanded size stays fixed while the
    // block grows. For 100 bytes to 1000 the loop stops at 86 literals and a match of 909: 1 + 1 +
    // 86 + 2 + 4 + 1 + 5 = 100.
    for (size_t literals = 1; literals < size; ++literals) {
        std::string block = lz4Block(literals, output - 5 - literals);
        if (block.size() == size) return block;
    }
    // A new extension byte can make the block grow by two and pass over the wanted size; the empty
    // string then trips the caller's check.
    return std::string();
}

TEST(BarGroupBin, UncompressRetryAttemptsTable) {
    struct Case {
        const char* what;
        std::string block;
        size_t output;  // 0: fails
        std::vector<uint32_t> firstCapacities;
    };
    // The order matters: the third case is used again by index after the loop.
    const Case cases[] = {
        {"100 bytes to 1000: the first guess", lz4BlockOf(100, 1000), 1000, {1600}},
        {"100 bytes to 5000: the third attempt", lz4BlockOf(100, 5000), 5000, {1600, 3200, 6400}},
        {"4096 bytes beyond 16 x 32768: five attempts fail", lz4BlockOf(4096, 600000), 0,
         {32768, 65536, 131072, 262144, 524288}},
        {"a guess above the cap: one attempt at 100 MiB", lz4Block(13107200, 0), 13107200, {104857600}},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(c.block.empty()) << c.what;
        const std::vector<uint32_t> capacities = kiv::CompressUtil::lz4Capacities(c.block.size());
        // The expected capacities are compared as a prefix, so the full list may be longer; this
        // check keeps std::equal within it.
        ASSERT_GE(capacities.size(), c.firstCapacities.size()) << c.what;
        EXPECT_TRUE(std::equal(c.firstCapacities.begin(), c.firstCapacities.end(), capacities.begin())) << c.what;
        std::string out = "kept";
        EXPECT_EQ(Tavrin::lz4UncompressRetry(c.block.data(), c.block.size(), out), c.output != 0) << c.what;
        // On failure the 4 bytes of "kept" must still be there.
        EXPECT_EQ(out.size(), c.output == 0 ? 4u : c.output) << c.what;
    }
    // What five attempts cannot hold, the sized decoder reads: the block is sound.
    std::string whole;
    EXPECT_TRUE(kiv::CompressUtil::lz4Uncompress(cases[2].block.data(), cases[2].block.size(), whole));
    EXPECT_EQ(whole.size(), 600000u);
}

TEST(BarGroupBin, GoldenBytesAndTheirDecoding) {
    algo::KBarGroupBin group;
    group.timeSpan = 60;
    algo::TimeStampKBar entry;
    entry.timeStamp = 1000;
    group.bars.push_back(entry);
    const std::string bytes = Tavrin::encodeKBarGroupBin(group);
    // 3C is the span of 60 and 03 E8 the stamp of 1000; the empty key and the empty bar bytes
    // write nothing.
    EXPECT_EQ(hex(bytes), "10 3C 29 00 01 0A 01 03 E8 0B");

    algo::KBarGroupBin back;
    Tavrin::decodeKBarGroupBin(bytes, back);
    EXPECT_EQ(back.timeSpan, 60);
    EXPECT_TRUE(back.groupKey.empty());
    ASSERT_EQ(back.bars.size(), 1u);
    EXPECT_EQ(back.bars[0].timeStamp, 1000);
    EXPECT_TRUE(back.bars[0].barBin.empty());
    // Without bar bytes the bar is a default one: the entry's stamp of 1000 is not copied into
    // timeStop.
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
    // 300 is more than a one-byte length can hold, which forces the long string form.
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
    // The texts are looked for within the message, so wording around them may change. The first
    // row is the golden encoding's first byte with its value cut off.
    const Case cases[] = {
        {"10", "buffer overflow"},
        {"20 01", "read 'vector' type mismatch"},
        {"29 01 03 E8 0A 0B 00 00 00 00 00 00 00 00 00 00 00 00 00 00", "invalid size"},
        {"29 00 01 00 05", "read 'struct' type mismatch"},
        {"29 00 01 1A 0B", "require field not exist"},
    };
    for (const Case& c : cases) {
        // A new group for each case, so that a partly decoded one cannot affect the next.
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
    // Packing takes the entry's stamp from the bar's timeStop, so it can be read before the bar
    // itself is unpacked.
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

TEST(BarGroupBin, CompressedGroupsDecodeBack) {
    algo::KBarGroup group;
    group.key = "600000.CS";
    group.timeSpan = 86400;
    std::string block;
    algo::KBarGroup out;
    // A leftover key shows that a successful decode replaces what the output held.
    out.key = "kept";

    // No bars: the symbol and length come back with an empty list.
    ASSERT_TRUE(Tavrin::compressKBarGroup(group, block));
    ASSERT_TRUE(Tavrin::binToBarGroup(block, out));
    EXPECT_EQ(out.key, group.key);
    EXPECT_EQ(out.timeSpan, 86400);
    EXPECT_TRUE(out.bars.empty());

    // A bar whose doubles are all 0 (or within 1e-6 of it) writes its text and integers alone.
    algo::KBar zeros;
    zeros.symbol = "S";
    zeros.tradeDate = 20200103;
    zeros.timeStop = 1578034800000;
    zeros.close = 5e-7;
    EXPECT_EQ(hex(Tavrin::encodeKBar(zeros)), "16 01 53 22 01 34 3A A7 33 00 00 01 6F 6A 34 25 80");
    group.bars = {zeros, algo::KBar()};
    ASSERT_TRUE(Tavrin::compressKBarGroup(group, block));
    ASSERT_TRUE(Tavrin::binToBarGroup(block, out));
    ASSERT_EQ(out.bars.size(), 2u);
    EXPECT_EQ(out.bars[0].symbol, "S");
    EXPECT_EQ(out.bars[0].tradeDate, 20200103);
    EXPECT_EQ(out.bars[0].timeStop, zeros.timeStop);
    EXPECT_EQ(out.bars[0].close, 0.0);
    EXPECT_EQ(out.bars[1].timeStop, 0);  // empty bar bytes: a default bar

    algo::KBarGroupBin bin;
    ASSERT_TRUE(Tavrin::binToBarGroupBin(block, bin));
    EXPECT_EQ(bin.bars[0].timeStamp, zeros.timeStop);
    EXPECT_TRUE(bin.bars[1].barBin.empty());

    // Refusals leave the output as it was: a block that does not decompress gives false, one
    // that decompresses into bytes the codec refuses raises.
    for (const std::string& bad : {std::string(), std::string("\xF0\x01xx")}) {
        // The second input announces 15 + 1 literals but carries two bytes.
        EXPECT_FALSE(Tavrin::binToBarGroup(bad, out));
        EXPECT_FALSE(Tavrin::binToBarGroupBin(bad, bin));
    }
    std::string undecodable;
    // Sound LZ4 around bytes that DecodeErrorsNameTheFault refuses, so the failure comes from the
    // codec and not from decompression.
    ASSERT_TRUE(kiv::CompressUtil::lz4Compress("\x20\x01", 2, undecodable));
    EXPECT_THROW(Tavrin::binToBarGroupBin(undecodable, bin), kiv::ZelDecodeException);
    EXPECT_THROW(Tavrin::binToBarGroup(undecodable, out), kiv::ZelDecodeException);
    EXPECT_EQ(out.bars.size(), 2u);
    EXPECT_EQ(bin.bars.size(), 2u);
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
    // Guards the premise: if the block compressed less well, the first guess could be enough and
    // no retry would be tested.
    ASSERT_LT(block.size() * 16, zeros.size());
    ASSERT_TRUE(Tavrin::lz4UncompressRetry(block.data(), block.size(), out));
    EXPECT_EQ(out, zeros);
}

}  // namespace
