// The event service's listener summary and load figures: names, defaults, their wire form, and
// reads that replace what a reused struct held.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/codec/zel_exception.h"
#include "framework/codec/zel_stream.h"
#include "framework/event/ev_payloads.h"

namespace kiv {
namespace {

template <typename T>
std::string encode(const T& value) {
    ZelOutputStream<BufferWriterString> os;
    value.writeTo(os);
    return std::string(os.buffer, os.length);
}

template <typename T>
void decode(const std::string& bytes, T& value) {
    ZelInputStream is(bytes.data(), bytes.size());
    value.readFrom(is);
}

EventListenerInfo listener(int32_t id, const std::string& name, std::vector<std::string> items) {
    EventListenerInfo info;
    info.id = id;
    info.name = name;
    info.items = std::move(items);
    return info;
}

TEST(EventServiceStructs, NamesAndDefaults) {
    EventListenerInfo info;
    EventAbstract summary;
    EventLoadBasic load;
    EXPECT_EQ(info.className(), "kiv::EventListenerInfo");
    EXPECT_EQ(summary.className(), "kiv::EventAbstract");
    EXPECT_EQ(load.className(), "kiv::EventLoadBasic");
    EXPECT_EQ(info.id, 0);
    EXPECT_EQ(info.name, "");
    EXPECT_TRUE(info.items.empty());
    EXPECT_TRUE(summary.listeners.empty());
    EXPECT_EQ(load.number1 + load.number2 + load.number3 + load.number4, 0);
    for (const ZelStructBase* s : std::vector<const ZelStructBase*>{&info, &summary, &load}) {
        EXPECT_EQ(s->precision, 255) << s->className();
    }
    // Defaults are omitted, so each default struct is written as nothing at all.
    EXPECT_EQ(encode(info), "");
    EXPECT_EQ(encode(summary), "");
    EXPECT_EQ(encode(load), "");
}

TEST(EventServiceStructs, WireForm) {
    // id 7 at tag 1 (Char), name "ab" at tag 2 (String1), items ["x"] at tag 3 (List, count 1,
    // the text at tag 0).
    const std::string info = encode(listener(7, "ab", {"x"}));
    EXPECT_EQ(info, std::string("\x10\x07\x26\x02" "ab" "\x39\x00\x01\x06\x01" "x", 12));

    EventAbstract summary;
    summary.listeners.push_back(listener(7, "ab", {"x"}));
    // The list sits at tag 1 and holds the listener as a struct at tag 0.
    EXPECT_EQ(encode(summary), std::string("\x19\x00\x01\x0a", 4) + info + "\x0b");

    EventLoadBasic load;
    load.number1 = 1;
    load.number4 = -1;
    EXPECT_EQ(encode(load), std::string("\x10\x01\x40\xff", 4));
}

TEST(EventServiceStructs, ReadsReplaceWhatAReusedStructHeld) {
    EventAbstract sent;
    sent.listeners = {listener(1, "hub", {"EN_SUBSCRIBE@#0", "EN_TIMER@t#3"}), listener(-5, "", {})};
    EventAbstract received;
    received.listeners = {listener(9, "old", {"stale"}), listener(9, "old", {}), listener(9, "old", {})};
    decode(encode(sent), received);
    ASSERT_EQ(received.listeners.size(), 2u);
    EXPECT_EQ(received.listeners[0].id, 1);
    EXPECT_EQ(received.listeners[0].items, (std::vector<std::string>{"EN_SUBSCRIBE@#0", "EN_TIMER@t#3"}));
    EXPECT_EQ(received.listeners[1].id, -5);
    EXPECT_TRUE(received.listeners[1].items.empty());

    // A listener read over one that had items: the old items go, absent fields read as defaults.
    EventListenerInfo reused = listener(3, "kept?", {"a", "b", "c"});
    decode(encode(listener(0, "", {"only"})), reused);
    EXPECT_EQ(reused.id, 0);
    EXPECT_EQ(reused.name, "");
    EXPECT_EQ(reused.items, std::vector<std::string>{"only"});

    EventLoadBasic load;
    load.number2 = INT64_MIN;
    load.number3 = INT64_MAX;
    EventLoadBasic loadBack;
    loadBack.number1 = 42;
    decode(encode(load), loadBack);
    EXPECT_EQ(loadBack.number1, 0);
    EXPECT_EQ(loadBack.number2, INT64_MIN);
    EXPECT_EQ(loadBack.number3, INT64_MAX);
}

TEST(EventServiceStructs, ALyingListCountFailsTheRead) {
    // items claims 1000 texts in a 6-byte input: a decode error, not a 1000-element allocation.
    const std::string bytes("\x39\x00\x01\x03\xe8\x06", 6);
    EventListenerInfo info;
    EXPECT_THROW(decode(bytes, info), ZelException);
}

}  // namespace
}  // namespace kiv
