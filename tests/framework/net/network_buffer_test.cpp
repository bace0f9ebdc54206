/*
 * Exercises a queue of received byte chunks: how packets are framed out of it, how bytes are
 * consumed, peeked and searched across chunk borders, and when its release callback and context
 * slot run. The framing tests feed a big-endian four-byte length that counts itself, then check
 * both the returned packet type and what stays queued. Tests build a fresh buffer on the stack, so
 * no state carries over from one to another. Two of them also use the end of an inner scope to
 * observe what destruction does.
 */
#include "framework/net/rz_network_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv {
namespace {

using Bytes = std::vector<char>;

// Takes ints so that byte values above 127, such as 0xFF, can be listed without a narrowing error
// where char is signed.
Bytes bytes(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// The prefix bytes 0, 0xA0, 0, 0 spell exactly this value and 0, 0xA0, 0, 1 is one past it, which
// is how the bounds test probes the limit.
constexpr uint32_t kRpcMax = 10485760;  // 0xA00000

TEST(NetworkBufferFramingTest, PacketInOneChunkLeavesNothingQueued) {
    RZ_NetWorkBuffer buffer;
    // The length 9 is the four prefix bytes plus five of body, so "abcde" ends the packet and
    // nothing is left over.
    buffer.addBuffer(bytes({0, 0, 0, 9, 'a', 'b', 'c', 'd', 'e'}));
    // Starts non-empty to show that the parser replaces the old content instead of appending to
    // it.
    Bytes body{'x'};
    EXPECT_EQ(buffer.parseLengthPrefixed(body, 5, kRpcMax), RZ_NetWorkBuffer::PACKET_COMPLETE);
    EXPECT_EQ(std::string(body.begin(), body.end()), "abcde");
    EXPECT_EQ(buffer.length(), 0u);
    EXPECT_TRUE(buffer.empty());
}

// The queue grows to 1, 3, 6 and then 9 bytes, so the first two stops fall inside the length
// prefix, the third inside the body, and only the fourth completes the packet.
TEST(NetworkBufferFramingTest, PacketInChunksOfOneTwoThreeThree) {
    RZ_NetWorkBuffer buffer;
    Bytes packet = bytes({0, 0, 0, 9, 'a', 'b', 'c', 'd', 'e'});
    const size_t chunks[] = {1, 2, 3, 3};
    Bytes body;
    size_t at = 0;
    for (size_t i = 0; i < 4; ++i) {
        buffer.addBuffer(packet.data() + at, chunks[i]);
        at += chunks[i];
        auto expected =
            i < 3 ? RZ_NetWorkBuffer::PACKET_INCOMPLETE : RZ_NetWorkBuffer::PACKET_COMPLETE;
        EXPECT_EQ(buffer.parseLengthPrefixed(body, 5, kRpcMax), expected) << "after chunk " << i;
        if (i < 3) {
            // Each retry has to start again from the prefix, so the queue must still hold every
            // byte added so far.
            EXPECT_EQ(buffer.length(), at) << "an incomplete packet consumes nothing";
        }
    }
    EXPECT_EQ(std::string(body.begin(), body.end()), "abcde");
    EXPECT_TRUE(buffer.empty());
}

TEST(NetworkBufferFramingTest, LengthPrefixBounds) {
    struct Case {
        Bytes prefix;
        uint32_t minLength;
        uint32_t maxLength;
        RZ_NetWorkBuffer::PACKET_TYPE expected;
    };
    // A length of 4 is a bare prefix with an empty body: refused when the minimum is 5, accepted
    // when it is 0. A length of 3 is shorter than the prefix itself and fails even with minimum 0.
    // A length equal to the maximum is allowed and merely waits for its body, while one more is
    // refused. Three bytes are too few to read any length, so the answer is incomplete, not
    // invalid.
    const Case cases[] = {
        {bytes({0, 0, 0, 4}), 5, kRpcMax, RZ_NetWorkBuffer::PACKET_INVALID},
        {bytes({0, 0, 0, 4}), 0, kRpcMax, RZ_NetWorkBuffer::PACKET_COMPLETE},
        {bytes({0, 0, 0, 3}), 0, kRpcMax, RZ_NetWorkBuffer::PACKET_INVALID},
        // Refused from the prefix alone: nothing is allocated for the claimed size.
        {bytes({0, 0xA0, 0, 1}), 5, kRpcMax, RZ_NetWorkBuffer::PACKET_INVALID},
        {bytes({0xFF, 0xFF, 0xFF, 0xFF}), 5, 209715200, RZ_NetWorkBuffer::PACKET_INVALID},
        {bytes({0, 0xA0, 0, 0}), 5, kRpcMax, RZ_NetWorkBuffer::PACKET_INCOMPLETE},
        {bytes({0, 0, 0}), 0, kRpcMax, RZ_NetWorkBuffer::PACKET_INCOMPLETE},
    };
    for (const Case& c : cases) {
        RZ_NetWorkBuffer buffer;
        buffer.addBuffer(c.prefix);
        Bytes body{'x'};
        EXPECT_EQ(buffer.parseLengthPrefixed(body, c.minLength, c.maxLength), c.expected)
            << buffer.peekUInt32() << " min " << c.minLength;
        if (c.expected == RZ_NetWorkBuffer::PACKET_COMPLETE) {
            EXPECT_TRUE(body.empty());
            EXPECT_TRUE(buffer.empty());
        } else {
            EXPECT_EQ(buffer.length(), c.prefix.size()) << "nothing consumed";
        }
    }
}

TEST(NetworkBufferFramingTest, TwoPacketsInOneChunkComeOutInTurn) {
    RZ_NetWorkBuffer buffer;
    // The first length is 6, four bytes plus "hi"; the second is 5, four plus "!". The last two
    // zeros begin a third prefix, so the third parse is incomplete and leaves those 2 bytes
    // queued.
    buffer.addBuffer(bytes({0, 0, 0, 6, 'h', 'i', 0, 0, 0, 5, '!', 0, 0}));
    Bytes body;
    ASSERT_EQ(buffer.parseLengthPrefixed(body, 5, kRpcMax), RZ_NetWorkBuffer::PACKET_COMPLETE);
    EXPECT_EQ(std::string(body.begin(), body.end()), "hi");
    ASSERT_EQ(buffer.parseLengthPrefixed(body, 5, kRpcMax), RZ_NetWorkBuffer::PACKET_COMPLETE);
    EXPECT_EQ(std::string(body.begin(), body.end()), "!");
    EXPECT_EQ(buffer.parseLengthPrefixed(body, 5, kRpcMax), RZ_NetWorkBuffer::PACKET_INCOMPLETE);
    EXPECT_EQ(buffer.length(), 2u);
}

TEST(NetworkBufferTest, AddingNothingChangesNothing) {
    RZ_NetWorkBuffer buffer;
    buffer.addBuffer(nullptr, 5);
    buffer.addBuffer("abc", 0);
    buffer.addBuffer(Bytes{});
    buffer.addBuffer(RZ_NetWorkBuffer::BufferPtr());
    auto consumed = std::make_shared<RZ_NetWorkBuffer::Buffer>("ab", 2);
    // With pos at the end the chunk has no unread bytes, so it must count as empty although it
    // still holds "ab".
    consumed->pos = 2;
    buffer.addBuffer(consumed);
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(buffer.front().first, nullptr);
    EXPECT_EQ(buffer.flatten(), nullptr);
    EXPECT_EQ(buffer.begin(), buffer.end());
}

// Seven bytes are unread: 3, then 2 of the shared chunk, then 2. Consuming 4 takes "abc" and "y",
// which moves the shared position from 1 to 2.
TEST(NetworkBufferTest, ConsumeAcrossChunksAndSharedChunkPosition) {
    RZ_NetWorkBuffer buffer;
    auto shared = std::make_shared<RZ_NetWorkBuffer::Buffer>("xyz", 3);
    shared->pos = 1;  // only "yz" is unread
    buffer.addBuffer("abc", 3);
    buffer.addBuffer(shared);
    buffer.addBuffer("de", 2);
    EXPECT_EQ(buffer.length(), 7u);
    EXPECT_EQ(buffer.allAsString(), "abcyzde");

    // Consuming is all or nothing: asking for 8 of 7 bytes fails and must not take the 7 that are
    // there.
    EXPECT_FALSE(buffer.consume(8));
    EXPECT_EQ(buffer.allAsString(), "abcyzde");
    EXPECT_TRUE(buffer.consume(0));
    ASSERT_TRUE(buffer.consume(4));
    EXPECT_EQ(shared->pos, 2u) << "the shared chunk itself is advanced, not a copy";
    EXPECT_EQ(std::string(buffer.front().first, buffer.front().second), "z");

    std::string text;
    // Only three bytes remain, so a peek of 4 fails. A peek of 0 succeeds and empties the output
    // string.
    EXPECT_FALSE(buffer.peek(4, text));
    EXPECT_TRUE(buffer.peek(3, text));
    EXPECT_EQ(text, "zde");
    EXPECT_TRUE(buffer.peek(0, text));
    EXPECT_EQ(text, "");
}

TEST(NetworkBufferTest, PeekUInt32SpansChunksAndNeedsFourBytes) {
    RZ_NetWorkBuffer buffer;
    buffer.addBuffer(bytes({0x12}));
    buffer.addBuffer(bytes({0x34, 0x56}));
    // With three bytes queued the result is 0, the same as for a stored zero, so a caller that
    // must tell them apart has to check the length.
    EXPECT_EQ(buffer.peekUInt32(), 0u);
    buffer.addBuffer(bytes({0x78, 0x9A}));
    // The first four bytes are read in network order from three different chunks; the fifth, 0x9A,
    // plays no part.
    EXPECT_EQ(buffer.peekUInt32(), 0x12345678u);
}

TEST(NetworkBufferTest, FindPatternSplitAcrossChunks) {
    RZ_NetWorkBuffer buffer;
    // The request line is 14 characters long, so the carriage return sits at index 14 as the last
    // byte of this chunk and its line feed opens the next one.
    buffer.addBuffer("GET / HTTP/1.1\r", 15);
    buffer.addBuffer("\nHost: a\r\n\r\n", 12);
    const std::string crlf = "\r\n";
    auto at = buffer.search(buffer.begin(), buffer.end(), crlf.data(), crlf.data() + 2);
    EXPECT_EQ(at - buffer.begin(), 14);
    // The queue ends in two line breaks and the pattern wants three, so a partial match runs into
    // the end and the search returns the end iterator.
    const std::string missing = "\r\n\r\n\r\n";
    EXPECT_EQ(buffer.search(buffer.begin(), buffer.end(), missing.data(), missing.data() + 6),
              buffer.end());
}

TEST(NetworkBufferTest, FlattenJoinsChunksAndKeepsSingleChunkInPlace) {
    RZ_NetWorkBuffer buffer;
    buffer.addBuffer("abc", 3);
    const char* first = buffer.front().first;
    // One chunk is already contiguous, so the same pointer comes back and nothing is copied.
    EXPECT_EQ(buffer.flatten(), first);
    buffer.addBuffer("def", 3);
    // Leaves "bc" and "def", so the join has to skip the byte already read from the first chunk.
    ASSERT_TRUE(buffer.consume(1));
    const char* joined = buffer.flatten();
    EXPECT_EQ(std::string(joined, 5), "bcdef");
    EXPECT_EQ(buffer.front().second, 5u);
    EXPECT_EQ(buffer.length(), 5u);
}

TEST(NetworkBufferTest, ParseWholeTakesEverythingAndReleaseCallbackRunsOnce) {
    // Declared outside the inner scope because the callback writes to it while the buffer is being
    // destroyed.
    int released = 0;
    {
        RZ_NetWorkBuffer buffer;
        buffer.setReleaseCallback([&](RZ_NetWorkBuffer* b) {
            EXPECT_EQ(b, &buffer);
            ++released;
        });
        buffer.addBuffer("req", 3);
        buffer.addBuffer("uest", 4);
        Bytes out;
        EXPECT_EQ(RZ_NetWorkBuffer::parseWhole(buffer, out), RZ_NetWorkBuffer::PACKET_COMPLETE);
        EXPECT_EQ(std::string(out.begin(), out.end()), "request");
        EXPECT_TRUE(buffer.empty());
        // An empty queue still reports a complete packet and clears the output, so the result
        // alone does not prove that data arrived.
        EXPECT_EQ(RZ_NetWorkBuffer::parseWhole(buffer, out), RZ_NetWorkBuffer::PACKET_COMPLETE);
        EXPECT_TRUE(out.empty());
    }
    EXPECT_EQ(released, 1);
}

}  // namespace
}  // namespace kiv

TEST(NetworkBufferTest, GetHeaderAndIteratorToIteratorReadAcrossChunks) {
    kiv::RZ_NetWorkBuffer buffer;
    buffer.addBuffer("12\r", 3);
    buffer.addBuffer("\nabc", 4);
    EXPECT_EQ(buffer.getHeader(5), "12\r\na");
    EXPECT_EQ(buffer.length(), 7u);
    try {
        // Asking for 8 of 7 bytes raises instead of returning a short string, and the message
        // carries both numbers.
        buffer.getHeader(8);
        ADD_FAILURE() << "no exception";
    } catch (const kiv::RZ_NetWorkBuffer_Exception& e) {
        EXPECT_STREQ(e.what(), "[RZ_NetWorkBuffer::getHeader] no enough buff(7) to get(8)");
    }

    const std::string crlf = "\r\n";
    auto lineEnd = buffer.search(buffer.begin(), buffer.end(), crlf.data(), crlf.data() + 2);
    EXPECT_EQ(buffer.iteratorToIterator(buffer.begin(), lineEnd), "12");
    EXPECT_EQ(buffer.iteratorToIterator(lineEnd, buffer.end()), "\r\nabc");
    // An empty range is legal, even at the end of the queue; only a start that lies after its end
    // raises.
    EXPECT_EQ(buffer.iteratorToIterator(lineEnd, lineEnd), "");
    EXPECT_EQ(buffer.iteratorToIterator(buffer.end(), buffer.end()), "");
    try {
        buffer.iteratorToIterator(lineEnd, buffer.begin());
        ADD_FAILURE() << "no exception";
    } catch (const kiv::RZ_NetWorkBuffer_Exception& e) {
        EXPECT_STREQ(e.what(), "[RZ_NetWorkBuffer::iteratorToIterator] sit > eit error");
    }
}

// The expected count is 1 after the replacement, 2 after the clear, still 2 after a packet is
// taken, and 3 once the buffer is gone.
TEST(NetworkBufferTest, ContextSlotIsFreedOnClearReplaceAndDestruction) {
    int freed = 0;
    bool contextSeenOnRelease = false;
    // The slot holds an untyped pointer, so the cleanup must cast back to int before delete to
    // match the new int passed in.
    auto cleanup = [&](void* p) {
        ++freed;
        delete static_cast<int*>(p);
    };
    {
        kiv::RZ_NetWorkBuffer buffer;
        buffer.setContext(new int(1), cleanup);
        buffer.setContext(new int(2), cleanup);  // the first one goes
        EXPECT_EQ(freed, 1);
        EXPECT_EQ(*static_cast<int*>(buffer.getContext()), 2);
        buffer.clearBuffers();
        EXPECT_EQ(freed, 2);
        EXPECT_EQ(buffer.getContext(), nullptr);
        buffer.setContext(new int(3), cleanup);
        buffer.addBuffer("packet", 6);
        std::vector<char> packet;
        kiv::RZ_NetWorkBuffer::parseWhole(buffer, packet);
        EXPECT_EQ(freed, 2);  // taking a packet leaves the slot alone
        buffer.setReleaseCallback([&](kiv::RZ_NetWorkBuffer* b) {
            contextSeenOnRelease = b->getContext() != nullptr;
        });
    }
    // The release callback runs first and still sees the slot; then the slot is freed.
    EXPECT_TRUE(contextSeenOnRelease);
    EXPECT_EQ(freed, 3);
}
