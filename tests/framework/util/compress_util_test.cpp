// CompressUtil: both kinds round-trip, LZ4 blocks agree with raw liblz4 both ways, gzip reads
// what the gzip tool writes, the walk that sizes an LZ4 block, the 100 MiB limits, and hostile
// input that must fail cleanly - without allocating, with one error line pair - leaving the
// output as it was.

#include "framework/util/compress_util.h"
#include "framework/util/allocation_counter.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <cstring>
#include <random>
#include <tuple>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {
namespace {

using kiv_test::AllocationCounter;

// Collects the error lines CompressUtil hands to its writer.
struct ErrorLines {
    // Static because the writer is a plain function pointer and cannot carry an object.
    static inline int pairs = 0;
    static inline int frameworkOnly = 0;
    static void write(std::string_view message, bool errorCategoryToo) {
        // The flag settles which of the two messages is due: true goes with the failed
        // decompression, false with the input that is too big.
        EXPECT_EQ(message, errorCategoryToo ? "uncompress failed! try big compress rate." : " buffer too big ");
        ++(errorCategoryToo ? pairs : frameworkOnly);
    }
    ErrorLines() {
        // Starts each collector at zero, whatever an earlier one counted.
        pairs = frameworkOnly = 0;
        CompressUtil::setErrorWriter(&write);
    }
    // Takes the writer out again so that later tests do not add to these counts.
    ~ErrorLines() { CompressUtil::setErrorWriter(nullptr); }
};

constexpr int32_t kKinds[] = {CompressUtil::kGzip, CompressUtil::kLz4};

// A fixed seed gives the same bytes on each run, so a failure can be repeated.
std::string randomBytes(size_t size, unsigned seed) {
    std::mt19937_64 random(seed);
    std::string bytes(size, '\0');
    // Fills eight bytes at a time and leaves a remainder of fewer than eight as zeros; the sizes
    // used here are multiples of eight.
    for (size_t i = 0; i + 8 <= size; i += 8) {
        const uint64_t value = random();
        std::memcpy(&bytes[i], &value, 8);
    }
    return bytes;
}

// Repeats a 27-character record and cuts the last one short, which gives text that compresses well
// at any length: 2047 is 75 records and 22 characters.
std::string pattern(size_t size) {
    std::string text;
    text.reserve(size);
    while (text.size() < size) text += "bar|IF2401|20240102|3512.4|";
    text.resize(size);
    return text;
}

TEST(CompressUtil, EmptyInputSucceedsForEveryKindAndClearsTheOutput) {
    // Kind 0 is refused for real data in the unknown-kind test but succeeds here, so the empty
    // length is decided before the kind.
    for (int32_t kind : {0, 1, 2, 7}) {
        std::string out = "stale";
        EXPECT_TRUE(CompressUtil::compress(kind, "", 0, out)) << kind;
        EXPECT_EQ(out, "") << kind;
        out = "stale";
        EXPECT_TRUE(CompressUtil::uncompress(kind, "", 0, out)) << kind;
        EXPECT_EQ(out, "") << kind;
    }
    std::string out = "kept";
    // The calls for a single format have no such shortcut: zero bytes are neither an LZ4 block nor
    // a gzip file, and the output stays.
    EXPECT_FALSE(CompressUtil::lz4Uncompress("", 0, out));
    EXPECT_FALSE(Gzip::uncompress("", 0, out));
    EXPECT_EQ(out, "kept");
}

TEST(CompressUtil, RoundTripsOfBothKinds) {
    const std::vector<std::string> inputs = {
        "a",
        pattern(2047),
        randomBytes(65536, 1),             // incompressible: the block is a little larger
        std::string(1 << 20, '\0'),        // far better than 128:1
        pattern(8 << 20),
    };
    for (int32_t kind : kKinds) {
        for (size_t i = 0; i < inputs.size(); ++i) {
            // The stale text shows that decompressing replaces the output and does not append to
            // it.
            std::string packed, unpacked = "stale";
            ASSERT_TRUE(CompressUtil::compress(kind, inputs[i].data(), inputs[i].size(), packed)) << kind << "/" << i;
            ASSERT_TRUE(CompressUtil::uncompress(kind, packed.data(), packed.size(), unpacked)) << kind << "/" << i;
            // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of data.
            EXPECT_TRUE(unpacked == inputs[i]) << kind << "/" << i;
        }
    }
}

TEST(CompressUtil, UnknownKindsFailWithoutTouchingTheOutput) {
    // One string goes through the three refused calls, so a change made by any of them shows at
    // the end.
    std::string out = "kept";
    EXPECT_FALSE(CompressUtil::compress(0, "abc", 3, out));
    EXPECT_FALSE(CompressUtil::compress(3, "abc", 3, out));
    EXPECT_FALSE(CompressUtil::uncompress(-1, "abc", 3, out));
    EXPECT_EQ(out, "kept");
}

TEST(CompressUtil, Lz4BlocksAgreeWithRawLiblz4BothWays) {
    // The repeated text produces long matches and the random tail a long run of literals, so both
    // parts of the format are exercised.
    const std::string input = pattern(300000) + randomBytes(4096, 2);

    std::string block;
    ASSERT_TRUE(CompressUtil::lz4Compress(input.data(), input.size(), block));
    std::string raw(input.size(), '\0');
    // liblz4 reads the block from its first byte, so lz4Compress adds no header or stored length
    // of its own.
    ASSERT_EQ(LZ4_decompress_safe(block.data(), raw.data(), static_cast<int>(block.size()),
                                  static_cast<int>(raw.size())),
              static_cast<int>(input.size()));
    EXPECT_TRUE(raw == input);

    // Sized for the worst case first, then shrunk to the length liblz4 reports.
    std::string rawBlock(static_cast<size_t>(LZ4_compressBound(static_cast<int>(input.size()))), '\0');
    rawBlock.resize(static_cast<size_t>(LZ4_compress_default(input.data(), rawBlock.data(),
                                                             static_cast<int>(input.size()),
                                                             static_cast<int>(rawBlock.size()))));
    std::string out;
    // The block does not carry its content size, so lz4Uncompress has to find it from the block
    // alone.
    ASSERT_TRUE(CompressUtil::lz4Uncompress(rawBlock.data(), rawBlock.size(), out));
    EXPECT_TRUE(out == input);
}

TEST(CompressUtil, GzipReadsWhatTheGzipToolWrites) {
    // `printf 'hello tavrin\n' | gzip -9n`, twice: a file of two members.
    const unsigned char member[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0xcb, 0x48,
                                    0xcd, 0xc9, 0xc9, 0x57, 0x28, 0x49, 0x2c, 0x2b, 0xca, 0xcc, 0xe3, 0x02,
                                    0x00, 0xac, 0x92, 0x4a, 0x30, 0x0d, 0x00, 0x00, 0x00};
    // The length is given explicitly because the bytes contain zeros, at which a C string would
    // end.
    std::string file(reinterpret_cast<const char*>(member), sizeof member);
    std::string out;
    ASSERT_TRUE(CompressUtil::uncompress(CompressUtil::kGzip, file.data(), file.size(), out));
    EXPECT_EQ(out, "hello tavrin\n");
    // Members placed one after another decode into their joined contents, so reading must not stop
    // at the first trailer.
    file += file;
    ASSERT_TRUE(CompressUtil::uncompress(CompressUtil::kGzip, file.data(), file.size(), out));
    EXPECT_EQ(out, "hello tavrin\nhello tavrin\n");

    ASSERT_TRUE(CompressUtil::compress(CompressUtil::kGzip, "x", 1, out));
    EXPECT_EQ(out.substr(0, 3), "\x1f\x8b\x08");
}

TEST(CompressUtil, Lz4CapacitiesDoubleUpToTheCap) {
    // The walk starts at a multiple of the block length, 16 times for 1000 and 8 times for
    // 1048576, then doubles until it is clipped to 104857600. For 13107199 the start is 104857592,
    // eight short of the cap, so a second step follows; one byte more starts on the cap itself. A
    // length of zero gives nothing to try.
    const std::vector<std::pair<uint64_t, std::vector<uint32_t>>> cases = {
        {1000, {16000, 32000, 64000, 128000, 256000, 512000, 1024000, 2048000, 4096000, 8192000, 16384000,
                32768000, 65536000, 104857600}},
        {2047, {32752, 65504, 131008, 262016, 524032, 1048064, 2096128, 4192256, 8384512, 16769024,
                33538048, 67076096, 104857600}},
        {1048576, {8388608, 16777216, 33554432, 67108864, 104857600}},
        {13107199, {104857592, 104857600}},
        {13107200, {104857600}},
        {200000000, {104857600}},
        {0, {}},
    };
    for (const auto& [length, capacities] : cases) {
        EXPECT_EQ(CompressUtil::lz4Capacities(length), capacities) << length;
    }
}

TEST(CompressUtil, OneAttemptTakesTheCapacityItIsGiven) {
    const std::string input = pattern(10000);
    std::string block, out = "kept";
    ASSERT_TRUE(CompressUtil::lz4Compress(input.data(), input.size(), block));
    // The content is 10000 bytes, so this capacity is one short: the attempt fails as a whole
    // instead of returning a part.
    EXPECT_FALSE(CompressUtil::lz4UncompressCall(block.data(), block.size(), out, 9999));
    EXPECT_EQ(out, "kept");
    // A capacity equal to the content is enough; no spare byte is needed.
    ASSERT_TRUE(CompressUtil::lz4UncompressCall(block.data(), block.size(), out, 10000));
    EXPECT_TRUE(out == input);
    // Cleared so that the result of the previous attempt cannot satisfy the next check.
    out.clear();
    ASSERT_TRUE(CompressUtil::lz4UncompressCall(block.data(), block.size(), out, 0));  // guesses
    EXPECT_TRUE(out == input);
}

TEST(CompressUtil, HundredMebibytesAreTheLimit) {
    // One byte over the limit, which both kinds must refuse before they touch the output.
    std::string input(CompressUtil::kMaxLength + 1, '\0');
    for (int32_t kind : kKinds) {
        std::string out = "kept";
        EXPECT_FALSE(CompressUtil::compress(kind, input.data(), input.size(), out)) << kind;
        EXPECT_EQ(out, "kept") << kind;
    }
    // Leaves exactly the limit, which is still accepted.
    input.pop_back();

    // 100 MiB of zeros compresses about 250:1 and is read back on the last capacity tried.
    std::string block, out;
    ASSERT_TRUE(CompressUtil::lz4Compress(input.data(), input.size(), block));
    ASSERT_TRUE(CompressUtil::lz4Uncompress(block.data(), block.size(), out));
    EXPECT_TRUE(out == input);

    // Incompressible: the block is longer than the limit, its content is not.
    input = randomBytes(CompressUtil::kMaxLength, 3);
    ASSERT_TRUE(CompressUtil::lz4Compress(input.data(), input.size(), block));
    // The limit applies to the content and not to the block, so this longer block must still be
    // readable.
    EXPECT_GT(block.size(), CompressUtil::kMaxLength);
    ASSERT_TRUE(CompressUtil::lz4Uncompress(block.data(), block.size(), out));
    EXPECT_TRUE(out == input);

    // A block whose content is one byte over the limit is refused, however well it compresses.
    input.assign(CompressUtil::kMaxLength + 1, '\0');
    // Made with liblz4 directly, because lz4Compress refuses an input of this length.
    block.assign(static_cast<size_t>(LZ4_compressBound(static_cast<int>(input.size()))), '\0');
    block.resize(static_cast<size_t>(LZ4_compress_default(input.data(), block.data(), static_cast<int>(input.size()),
                                                          static_cast<int>(block.size()))));
    out = "kept";
    // Created only now, so the counts cover just the two refusals below.
    ErrorLines lines;
    EXPECT_FALSE(CompressUtil::lz4Uncompress(block.data(), block.size(), out));
    EXPECT_EQ(out, "kept");
    EXPECT_EQ(lines.pairs, 1);

    // Too big to compress: one line on the framework log only.
    EXPECT_FALSE(CompressUtil::lz4Compress(input.data(), input.size(), out));
    EXPECT_EQ(lines.frameworkOnly, 1);
}

TEST(CompressUtil, InvalidLz4BlocksFailAtTheWalkWithoutAllocatingAndWithOneErrorPair) {
    const std::string noise = randomBytes(1000, 4);
    // The first block is a single token that announces at least 15 literals and an extension byte,
    // with nothing behind it.
    for (const std::string& block : {std::string("\xf0", 1), noise}) {
        ErrorLines lines;
        std::string out = "kept";
        // Starts as true, so the false expected below can only come from the call.
        bool done = true;
        {
            // The inner scope keeps counting to the call under test; the checks after it may
            // allocate freely.
            AllocationCounter counter;
            done = CompressUtil::lz4Uncompress(block.data(), block.size(), out);
            EXPECT_EQ(counter.count(), 0u) << block.size() << " bytes: " << counter.bytes() << " allocated";
        }
        EXPECT_FALSE(done) << block.size();
        EXPECT_EQ(out, "kept");
        EXPECT_EQ(lines.pairs, 1) << block.size();
        EXPECT_EQ(lines.frameworkOnly, 0);
    }
}

TEST(CompressUtil, ValidLz4BlocksDecodeIntoOneExactAllocation) {
    const std::string input = pattern(1 << 20);
    std::string block;
    ASSERT_TRUE(CompressUtil::lz4Compress(input.data(), input.size(), block));
    ErrorLines lines;
    std::string out;
    {
        AllocationCounter counter;
        ASSERT_TRUE(CompressUtil::lz4Uncompress(block.data(), block.size(), out));
        // One allocation means the size was known before the output was made, with no growing or
        // retrying on the way.
        EXPECT_EQ(counter.count(), 1u);
        // The extra byte is for the terminator that std::string keeps behind its content.
        EXPECT_LE(counter.bytes(), input.size() + 1);
    }
    EXPECT_TRUE(out == input);
    EXPECT_EQ(lines.pairs, 0);
}

TEST(CompressUtil, Lz4WalkFindsTheSizeOrTheFault) {
    // Hand-made blocks: token, literals, offset (LE), ...
    const std::string eightLiterals("\x83" "abcdefgh" "\x08\x00", 11);  // then a match of 7 at offset 8
    // Lengths are given explicitly since some blocks contain zero bytes, and -1 marks a fault. A
    // full literal count of 15 continues in the next byte, so 0xf0 0x01 means 16. The valid match
    // case yields 8 + 7 + 5 = 20, its match starting exactly 12 bytes before the end; in "match
    // starts too near the end" the content would be 15 with the match at 4, only 11 before the
    // end. Offset 9 after 8 bytes of output points before its start.
    const std::vector<std::tuple<const char*, std::string, int64_t>> cases = {
        {"literals only", std::string("\x30xyz", 4), 3},
        {"empty content", std::string("\x00", 1), 0},
        {"long literal run", std::string("\xf0\x01", 2) + std::string(16, 'q'), 16},
        {"match then five literals", eightLiterals + "\x50" "vwxyz", 20},
        {"literal count past the end", std::string("\x40xyz", 4), -1},
        {"extension past the end", std::string("\xf0\xff", 2), -1},
        {"offset cut short", std::string("\x11x\x01", 3), -1},
        {"offset zero", std::string("\x83" "abcdefgh" "\x00\x00" "\x50" "vwxyz", 17), -1},
        {"offset before the output", std::string("\x83" "abcdefgh" "\x09\x00" "\x50" "vwxyz", 17), -1},
        {"four last literals", eightLiterals + "\x40" "wxyz", -1},
        {"match starts too near the end", std::string("\x42" "abcd" "\x04\x00" "\x50" "vwxyz", 13), -1},
        {"no last sequence", eightLiterals, -1},
    };
    for (const auto& [name, block, size] : cases) {
        EXPECT_EQ(CompressUtil::lz4ContentSize(block.data(), block.size()), size) << name;
        // Faulty blocks and empty content leave no size to hand to liblz4.
        if (size < 1) continue;
        // liblz4 agrees when given exactly that much room.
        std::string raw(static_cast<size_t>(size), '\0');
        EXPECT_EQ(LZ4_decompress_safe(block.data(), raw.data(), static_cast<int>(block.size()), static_cast<int>(size)),
                  size)
            << name;
    }
    EXPECT_EQ(CompressUtil::lz4ContentSize("\xf0\xff\x00", 3, 200), -1);  // 270 literals over a 200-byte limit

    const std::string input = pattern(300000) + randomBytes(4096, 5);
    std::string block;
    ASSERT_TRUE(CompressUtil::lz4Compress(input.data(), input.size(), block));
    EXPECT_EQ(CompressUtil::lz4ContentSize(block.data(), block.size()), static_cast<int64_t>(input.size()));
    // A limit one byte below the content turns the same valid block into a failure.
    EXPECT_EQ(CompressUtil::lz4ContentSize(block.data(), block.size(), input.size() - 1), -1);
}

TEST(CompressUtil, HostileInputFailsAndLeavesTheOutput) {
    const std::string noise = randomBytes(1000, 4);
    std::string lz4Block, gzipFile;
    const std::string input = pattern(5000);
    ASSERT_TRUE(CompressUtil::lz4Compress(input.data(), input.size(), lz4Block));
    ASSERT_TRUE(CompressUtil::compress(CompressUtil::kGzip, input.data(), input.size(), gzipFile));
    std::string badCheck = gzipFile;
    // A gzip file ends in four CRC bytes and four length bytes, so the sixth byte from the end
    // lies in the CRC. The data still unpacks and only the check can tell.
    badCheck[badCheck.size() - 6] ^= 1;  // the CRC of the trailer

    // The cut LZ4 block loses part of its end, and the cut gzip file loses its length field. Text
    // after a complete gzip file is refused, whereas a second member there is read.
    const std::vector<std::pair<int32_t, std::string>> cases = {
        {CompressUtil::kLz4, noise},
        {CompressUtil::kLz4, lz4Block.substr(0, lz4Block.size() - 3)},
        {CompressUtil::kGzip, noise},
        {CompressUtil::kGzip, gzipFile.substr(0, gzipFile.size() - 4)},
        {CompressUtil::kGzip, badCheck},
        {CompressUtil::kGzip, gzipFile + "trailing"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        std::string out = "kept";
        EXPECT_FALSE(CompressUtil::uncompress(cases[i].first, cases[i].second.data(), cases[i].second.size(), out))
            << "case " << i;
        // Data may already have been unpacked when the trailer turns out wrong, so the output must
        // not be written before the whole input has passed.
        EXPECT_EQ(out, "kept") << "case " << i;
    }
}

}  // namespace
}  // namespace kiv
