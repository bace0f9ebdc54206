// Hostile input: nesting depth and container counts that claim far more than the bytes hold.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "tests/framework/codec/codec_fixtures.h"
#include "tests/framework/codec/codec_test_util.h"

// Every allocation of this test program passes through here, so a test can see how many bytes
// a decode asked for. Out of line, so the compiler never pairs a built-in new with this free.
namespace {
std::atomic<uint64_t> gAllocatedBytes{0};
}  // namespace

[[gnu::noinline]] void* operator new(std::size_t size) {
    gAllocatedBytes.fetch_add(size, std::memory_order_relaxed);
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* block) noexcept {
    std::free(block);
}
[[gnu::noinline]] void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}

namespace {

using codec_fixture::Leg;
using codec_test::expectError;
using codec_test::hexBytes;

// A struct that holds itself, so input can nest it as deep as it likes.
struct Node : kiv::ZelStructBase {
    std::vector<Node> children;
    void readFrom(kiv::ZelInputStream& is) {
        children.clear();
        is.savePrecision();
        is.read(children, 0, false);
        precision = is.precision;
        is.restorePrecision();
    }
};

std::vector<char> nestedNodes(int levels) {
    std::vector<char> bytes;
    for (int i = 0; i < levels; ++i) {
        for (char c : hexBytes("09 00 01 0A")) bytes.push_back(c);
    }
    bytes.insert(bytes.end(), levels, 0x0B);
    return bytes;
}

TEST(Limits, DeepNestingFailsInsteadOfExhaustingTheStack) {
    Node root;
    const auto fine = nestedNodes(40);  // two levels of depth per node: a list and its element
    codec_fixture::decode(fine, root);
    int depth = 0;
    for (const Node* node = &root; !node->children.empty(); node = &node->children[0]) ++depth;
    EXPECT_EQ(depth, 40);

    expectError<kiv::ZelDecodeException>(
        [] {
            Node deep;
            codec_fixture::decode(nestedNodes(60), deep);
        },
        "nesting deeper than 100 levels.");
}

TEST(Limits, TooDeepUnknownFieldCountsAsAbsent) {
    auto withUnknown = [](int levels) {
        std::vector<char> bytes(1, 0x1A);  // unknown struct at tag 1
        bytes.insert(bytes.end(), levels - 1, 0x0A);
        bytes.insert(bytes.end(), levels, 0x0B);
        for (char c : hexBytes("20 05")) bytes.push_back(c);
        return bytes;
    };
    for (auto [levels, expected] :
         std::vector<std::pair<int, int32_t>>{{100, 5}, {101, -1}, {5000, -1}}) {
        const auto bytes = withUnknown(levels);
        kiv::ZelInputStream is(bytes.data(), bytes.size());
        int32_t value = -1;
        is.read(value, 2, false);
        EXPECT_EQ(value, expected) << levels;
    }
}

// 10 MiB: the container head and a count at tag 0 (ten million unless given), then bytes that
// are no element at all.
constexpr size_t kHostileSize = 10u << 20;

std::vector<char> hostileInput(const char* head, const char* count = "02 00 98 96 80") {
    std::vector<char> bytes = hexBytes(head);
    for (char c : hexBytes(count)) bytes.push_back(c);
    bytes.resize(kHostileSize, static_cast<char>(0xFF));
    return bytes;
}

template <typename T>
uint64_t bytesAllocatedByFailedDecode(const std::vector<char>& input) {
    T destination;
    const uint64_t before = gAllocatedBytes.load();
    kiv::ZelInputStream is(input.data(), input.size());
    EXPECT_THROW(is.read(destination, 1, true), kiv::ZelDecodeException);
    return gAllocatedBytes.load() - before;
}

TEST(Limits, HostileCountAllocatesAtMostAFewTimesTheInput) {
    const uint64_t bound = 5 * kHostileSize;
    EXPECT_LE(bytesAllocatedByFailedDecode<std::vector<Leg>>(hostileInput("19")), bound);
    EXPECT_LE(bytesAllocatedByFailedDecode<std::vector<int64_t>>(hostileInput("19")), bound);
    EXPECT_LE(bytesAllocatedByFailedDecode<std::vector<std::string>>(hostileInput("19")), bound);
    EXPECT_LE((bytesAllocatedByFailedDecode<std::map<int32_t, Leg>>(hostileInput("18"))), bound);
    EXPECT_LE(bytesAllocatedByFailedDecode<std::vector<char>>(hostileInput("19")), bound);
    // Raw bytes: a count within the buffer's length but beyond what is left (10 MiB - 5).
    EXPECT_LE(
        bytesAllocatedByFailedDecode<std::vector<char>>(hostileInput("1D 00", "02 00 9F FF FB")),
        bound);
    // A nested list of lists: each level may reserve, none beyond what is left.
    EXPECT_LE(bytesAllocatedByFailedDecode<std::vector<std::vector<Leg>>>(hostileInput("19")),
              bound);
}

}  // namespace
