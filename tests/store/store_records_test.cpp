/*
 * Checks the encoding of the store's record types: which fields are left out, how unknown tags are
 * passed over, how peers compare, and what a batch turns into. Two small templates carry most of
 * it: bytesOf writes a record to a string, and decode reads a string into a fresh record, so
 * values found afterwards came from the bytes or the defaults.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <rocksdb/write_batch.h>

#include "framework/codec/zel_stream.h"
#include "store/rocks_wrapper.h"
#include "store/store_records.h"

namespace {

template <typename T>
std::string bytesOf(const T& value) {
    kiv::ZelOutputStream<kiv::BufferWriterString> os;
    value.writeTo(os);
    return os.takeBuffer();
}

template <typename T>
T decode(const std::string& bytes) {
    T value;
    kiv::ZelInputStream is(bytes.data(), bytes.size());
    value.readFrom(is);
    return value;
}

}  // namespace

TEST(StoreRecords, DefaultsAreOmittedExceptWhereAlwaysWritten) {
    kiv::ZelOutputStream<kiv::BufferWriterString> peerOnly;
    peerOnly.write(tsb::RocksPeer(), 3, true);
    tsb::BinLogReq req;
    // A default request is not empty on the wire: the peer under tag 3 is written even when it
    // holds defaults, and nothing else is.
    EXPECT_EQ(bytesOf(req), peerOnly.takeBuffer());
    req.push = false;
    req.maxBytes = 3145728;
    tsb::BinLogReq back = decode<tsb::BinLogReq>(bytesOf(req));
    EXPECT_FALSE(back.push);
    req.push = true;
    req.maxBytes = 1024;
    back = decode<tsb::BinLogReq>(bytesOf(req));
    EXPECT_EQ(back.maxBytes, 1024);
    EXPECT_TRUE(back.push);
    EXPECT_TRUE(bytesOf(tsb::BinLog()).empty());
    EXPECT_TRUE(tsb::InstInf().flag);
}

TEST(StoreRecords, UnknownTagOneIsSkipped) {
    kiv::ZelOutputStream<kiv::BufferWriterString> os;
    os.write(int64_t{7}, 1);
    os.write(int64_t{8}, 2);
    // The value 7 under tag 1 is passed over and memValue1 comes from tag 2, hence 8.
    const tsb::InstMemInf inf = decode<tsb::InstMemInf>(os.takeBuffer());
    EXPECT_EQ(inf.memValue1, 8);
}

TEST(StoreRecords, PeersCompareByAllFieldsAndOrderByHostAndPort) {
    tsb::RocksPeer a;
    a.host = "h";
    a.port = 1;
    a.name = "x";
    tsb::RocksPeer b = a;
    b.name = "y";
    EXPECT_FALSE(a == b);
    // The peers differ in name only. Neither sorts before the other, so an ordered set would treat
    // them as one although == tells them apart.
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(b < a);
    b = a;
    EXPECT_TRUE(a == b);
    b.extraParams["k"] = "v";
    EXPECT_FALSE(a == b);
    b.port = 2;
    EXPECT_TRUE(a < b);
    EXPECT_EQ(a.writeToJsonString(), R"({ "host": "h", "port": 1, "name": "x", "extraParams": {  } })");
}

TEST(StoreRecords, BinLogOfABatch) {
    // makeBinLog copies the batch's bytes and entry count.
    rocksdb::WriteBatch batch;
    ASSERT_TRUE(batch.Put("k", "v").ok());
    ASSERT_TRUE(batch.Delete("j").ok());
    tsb::BinLog log;
    // The 5 comes back as preSeqNo. The count is 2 because the delete is an entry just like the
    // put.
    tsb::RocksWrapper::makeBinLog(batch, 5, log);
    const tsb::BinLog back = decode<tsb::BinLog>(bytesOf(log));
    EXPECT_EQ(back.preSeqNo, 5);
    EXPECT_EQ(back.count, 2);
    EXPECT_EQ(back.data, batch.Data());
}
