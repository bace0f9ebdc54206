// Packed back-test results: daily records as gzip-compressed JSON texts, snapshots as LZ4 blocks
// in either of two fields; round trips (also of payloads that compress better than 128:1),
// which field a reader takes, and what a failure leaves.

#include <gtest/gtest.h>

#include "framework/codec/struct_json.h"
#include "framework/util/compress_util.h"
#include "protocol/backtest_pack.h"
#include "tests/protocol/struct_hex.h"

namespace protocol_test {
namespace {

// The first order has only a symbol and the second only a quantity, so one record covers both set
// fields and fields left at their defaults.
algo::BackTestOrderDaily orderDay(int64_t date, const std::string& symbol) {
    algo::BackTestOrderDaily day;
    day.date = date;
    day.orders.resize(2);
    day.orders[0].order.baseOrder.symbol = symbol;
    day.orders[1].order.baseOrder.qty = 300;
    return day;
}

// Packs the page and checks that its text comes back; returns the text's size over the packed
// size.
template <typename Page>
double expectRecordsRoundTrip(Page page) {
    // The expected text has to be built before packing, since a successful pack empties page.data.
    // The page is taken by value, so the caller's copy keeps its records.
    const std::string text = kiv::idl::joinJsonTexts(page.data, "|");
    EXPECT_TRUE(algo::packDailyRecords(page));
    EXPECT_TRUE(page.data.empty());
    // Starts non-empty to show that unpacking replaces the target and does not append to it.
    std::string unpacked = "stale";
    EXPECT_TRUE(algo::unpackDailyRecords(page.binData, unpacked));
    EXPECT_EQ(unpacked, text);
    return static_cast<double>(text.size()) / static_cast<double>(page.binData.size());
}

// Runs the three page types through the same round trip, then the two extremes of size: a very
// repetitive page and an empty one.
TEST(BackTestPack, DailyRecordsRoundTripAsJoinedJsonTexts) {
    algo::BackTestOrderDailyRsp orders;
    orders.data = {orderDay(1704124800000, "IF2401"), orderDay(1704211200000, "600000.SH")};
    expectRecordsRoundTrip(orders);

    algo::BackTestPositionDailyRsp positions;
    positions.data.resize(2);
    positions.data[0].symbolPositionList["IF2401"].longPosition.posQty = 2;
    positions.data[1].cashAvailable = 1e6;
    expectRecordsRoundTrip(positions);

    algo::BackTestClosedPositionDailyRsp closed;
    closed.data.resize(1);
    closed.data[0].closedPositions.resize(1);
    closed.data[0].profit = -12.5;
    expectRecordsRoundTrip(closed);

    algo::BackTestOrderDailyRsp alike;
    // 200 equal days, each with a 4096-character symbol, make more than 819,200 characters of
    // text. A ratio above 128 means that the packed form is smaller than 1/128 of that, so an
    // unpacker that capped the expansion at 128:1 would fail here.
    alike.data.assign(200, orderDay(1704124800000, std::string(4096, 'X')));
    EXPECT_GT(expectRecordsRoundTrip(alike), 128.0);

    // A page without records packs successfully and still clears binData; otherwise bytes of an
    // earlier page would go out with it.
    algo::BackTestOrderDailyRsp empty;
    empty.binData = "stale";
    ASSERT_TRUE(algo::packDailyRecords(empty));
    EXPECT_EQ(empty.binData, "");
}

TEST(BackTestPack, DailyRecordsThatCannotBeCompressedAreKept) {
    // A JSON text beyond the compression limit.
    algo::BackTestOrderDailyRsp page;
    // The symbol alone has kMaxLength characters, so the JSON around it pushes the text past the
    // limit.
    page.data = {orderDay(1704124800000, std::string(kiv::CompressUtil::kMaxLength, 'A'))};
    page.binData = "stale";
    // A failed pack clears binData but keeps data, the reverse of a successful one, so the caller
    // still holds its records and cannot send old packed bytes by mistake.
    EXPECT_FALSE(algo::packDailyRecords(page));
    EXPECT_EQ(page.binData, "");
    ASSERT_EQ(page.data.size(), 1u);
    EXPECT_EQ(page.data[0].orders[0].order.baseOrder.symbol.size(), kiv::CompressUtil::kMaxLength);
}

// Failure leaves the target text alone, whereas success overwrites it.
TEST(BackTestPack, CorruptDailyRecordsAreRefused) {
    std::string text = "kept";
    EXPECT_FALSE(algo::unpackDailyRecords("not a packed text", text));
    EXPECT_EQ(text, "kept");
}

// The id goes into two fields so that snapshots with different ids encode differently, which lets
// a test tell which one was read. The days are equal copies, so a higher count adds size but
// hardly any new content.
algo::BackTestResultSnap sampleSnapshot(const std::string& id, int days) {
    algo::BackTestResultSnap snap;
    snap.backTestId = id;
    snap.strategyId = "s-" + id;
    snap.accounts.resize(1);
    snap.accounts[0].cash = 1e6;
    snap.strategy.staticConf.type = algo::ST_SINGLE_EXTERNAL;
    snap.record.runInfo.state = 5;
    snap.orders.assign(static_cast<size_t>(days), orderDay(1704124800000, "IF2401"));
    snap.settleAccounts.resize(1);
    snap.settleAccounts[0].tradeDate = 20240102;
    return snap;
}

// Uses EXPECT_TRUE because ASSERT_TRUE returns without a value and so does not compile in a
// function that returns one.
algo::BackTestResultSnapBin packed(const algo::BackTestResultSnap& snap) {
    algo::BackTestResultSnapBin bin;
    EXPECT_TRUE(algo::packSnapshot(snap, bin));
    return bin;
}

// binBuf wins whenever it is filled, and binBytes counts only when binBuf is empty. With both
// empty the read still succeeds and gives a default snapshot.
TEST(BackTestPack, SnapshotReaderPrefersTheTextField) {
    const auto first = sampleSnapshot("bt-1", 3);
    const auto second = sampleSnapshot("bt-2", 1);
    // Packing fills binBuf; the same block is copied into binBytes below, so both fields share one
    // format.
    const std::string secondBlock = packed(second).binBuf;
    struct Case {
        std::string binBuf;
        std::vector<char> binBytes;
        Bytes expected;
    };
    const std::vector<Case> cases = {
        {packed(first).binBuf, {}, encode(first)},
        {"", {secondBlock.begin(), secondBlock.end()}, encode(second)},
        {packed(first).binBuf, {secondBlock.begin(), secondBlock.end()}, encode(first)},
        {"", {}, encode(algo::BackTestResultSnap())},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        algo::BackTestResultSnapBin bin;
        bin.binBuf = cases[i].binBuf;
        bin.binBytes = cases[i].binBytes;
        // The target starts with other content, so a field the reader failed to replace would show
        // up in the byte comparison.
        algo::BackTestResultSnap snap = sampleSnapshot("used", 2);
        std::string error;
        ASSERT_TRUE(algo::unpackSnapshot(bin, snap, error)) << "case " << i << ": " << error;
        EXPECT_EQ(encode(snap), cases[i].expected) << "case " << i;
    }
}

TEST(BackTestPack, SnapshotThatCompressesBetterThan128To1RoundTrips) {
    // 2000 equal days make the encoded struct more than 128 times the size of its block. The
    // reader must not judge a block corrupt by its ratio alone.
    const auto snap = sampleSnapshot("bt-1", 2000);
    const auto bin = packed(snap);
    EXPECT_TRUE(bin.binBytes.empty());
    EXPECT_GT(encode(snap).size(), 128 * bin.binBuf.size());
    algo::BackTestResultSnap read;
    std::string error;
    ASSERT_TRUE(algo::unpackSnapshot(bin, read, error)) << error;
    EXPECT_EQ(encode(read), encode(snap));
}

// The cases fail at different stages: decompressing binBuf, decompressing binBytes, and decoding a
// block that decompressed well. The last one shows that the target is not touched until the decode
// has succeeded too.
TEST(BackTestPack, BadSnapshotsLeaveTheTargetAndSayWhy) {
    std::string notAStruct;  // a valid block whose content mismatches tag 0
    // The length 2 is passed explicitly because the content begins with a zero byte, where a plain
    // C string would end.
    ASSERT_TRUE(kiv::CompressUtil::lz4Compress("\x00\x05", 2, notAStruct));
    struct Case {
        std::string binBuf;
        std::vector<char> binBytes;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"\xff\xff\xff\xff", {}, "uncompress data failed!!|binBuf size=4"},
        {"", {'\xff', '\xff', '\xff'}, "uncompress vector data failed!!|bufTmp size=3"},
        {notAStruct, {}, "decode snapshot failed|read 'string' type mismatch"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        algo::BackTestResultSnapBin bin;
        bin.binBuf = cases[i].binBuf;
        bin.binBytes = cases[i].binBytes;
        const auto before = sampleSnapshot("kept", 1);
        algo::BackTestResultSnap snap = before;
        std::string error;
        EXPECT_FALSE(algo::unpackSnapshot(bin, snap, error)) << "case " << i;
        // Compares only the beginning, since the message may go on after the part given in the
        // case.
        EXPECT_EQ(error.substr(0, cases[i].error.size()), cases[i].error) << "case " << i;
        EXPECT_EQ(encode(snap), encode(before)) << "case " << i;
    }
}

}  // namespace
}  // namespace protocol_test
