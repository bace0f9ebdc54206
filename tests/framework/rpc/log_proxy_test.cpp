/*
 * Pins the exact bytes LogInfo and LogProxy produce, against arrays written by hand. A head byte
 * holds the tag in its high four bits and the wire type in its low four. In these cases tags 0 to
 * 3 appear even when empty, and later fields appear only once changed.
 */
#include "framework/rpc/log_proxy.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

std::vector<char> hex(std::initializer_list<int> bytes) {
    std::vector<char> out;
    for (int b : bytes) out.push_back(static_cast<char>(b));
    return out;
}

std::vector<char> header(const LogInfo& info) {
    ZelOutputStream<BufferWriterVector> os;
    info.writeTo(os);
    return os.takeBuffer();
}

std::vector<char> operator+(std::vector<char> a, const std::vector<char>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(LogProxyBytes, HeaderGoldenBytes) {
    const auto defaults = hex({0x06, 0x00, 0x16, 0x00, 0x26, 0x00, 0x36, 0x00});
    LogInfo info;
    EXPECT_EQ(header(info), defaults);
    LogInfo named;
    named.appName = "a";
    named.serverName = "b";
    EXPECT_EQ(header(named), hex({0x06, 0x01, 0x61, 0x16, 0x01, 0x62, 0x26, 0x00, 0x36, 0x00}));
    LogInfo flags;
    // A zero value is the head byte alone (type 12), so 0x5C is tag 5 set to false, while true
    // needs a value byte, as in 0x70 0x01.
    flags.withLogSuffix = false;
    flags.withNamePrefix = false;
    flags.withTimeBrackets = true;
    EXPECT_EQ(header(flags), defaults + hex({0x5C, 0x6C, 0x70, 0x01}));
    LogInfo texts;
    texts.joinText = "-";
    texts.separator = "";
    EXPECT_EQ(header(texts), defaults + hex({0x86, 0x01, 0x2D, 0x96, 0x00}));
}

TEST(LogProxyBytes, BodyGoldenBytes) {
    const auto empty = hex({0x1A, 0x06, 0x00, 0x16, 0x00, 0x26, 0x00, 0x36, 0x00, 0x0B});
    EXPECT_EQ(LogProxy::loggerbyInfoBody(LogInfo(), {}), empty + hex({0x29, 0x0C}));
    EXPECT_EQ(LogProxy::loggerbyInfoBody(LogInfo(), {"ab"}),
              empty + hex({0x29, 0x00, 0x01, 0x06, 0x02, 0x61, 0x62}));
    // 300 is 0x012C, too large for a one-byte count. The struct fills bytes 0 to 9, so the list
    // starts at 10.
    auto many = LogProxy::loggerbyInfoBody(LogInfo(), std::vector<std::string>(300, "x"));
    EXPECT_EQ(std::vector<char>(many.begin() + 10, many.begin() + 14), hex({0x29, 0x01, 0x01, 0x2C}));
    EXPECT_EQ(LogProxy::loggerBody("", "", "", "", {}),
              hex({0x16, 0x00, 0x26, 0x00, 0x36, 0x00, 0x46, 0x00, 0x59, 0x0C}));
    EXPECT_EQ(LogProxy::loggerBody("a", "b", "c", "d", {"x"}),
              hex({0x16, 0x01, 0x61, 0x26, 0x01, 0x62, 0x36, 0x01, 0x63, 0x46, 0x01, 0x64, 0x59,
                   0x00, 0x01, 0x06, 0x01, 0x78}));
    // At 256 characters the string type turns from 6 to 7, with a four-byte length. The item
    // starts at 8 + 1 + 2 = 11.
    auto longLine = LogProxy::loggerBody("", "", "", "", {std::string(256, 'y')});
    EXPECT_EQ(std::vector<char>(longLine.begin() + 11, longLine.begin() + 16),
              hex({0x07, 0x00, 0x00, 0x01, 0x00}));
}

}  // namespace
}  // namespace kiv
