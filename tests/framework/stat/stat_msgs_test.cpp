// The statistics and property messages on the wire: golden bytes of the heads, bodies and
// samples (fields written always, the set fields only when not empty), and a report cycle's
// requests decoded back from what the service proxies send.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "framework/codec/codec_test_util.h"
#include "framework/codec/zel_stream.h"
#include "framework/stat/stat_test_util.h"

namespace {

using codec_test::toHex;
using codec_test::writtenHex;
using kiv::simpleText;

// Gives the bytes of the struct's fields alone. Inside a request the same bytes stand between
// extra marks, which RequestArgumentsGoldenBytes adds around them.
template <typename S>
std::string structHex(const S& value) {
    return writtenHex([&](auto& os) { value.writeTo(os); });
}

// The callee's set fields and extra stay empty, so the golden test can first show them absent and
// then fill them in.
kiv::StatMicMsgHead callHead() {
    kiv::StatMicMsgHead head;
    head.callerName = "M";
    head.calleeName = "algo.KBar";
    head.interfaceName = "get";
    head.calleeIp = "127.0.0.1";
    head.calleePort = 9000;
    return head;
}

// One successful call of 7 ms.
kiv::StatMicMsgBody oneCallOf7Ms() {
    kiv::StatMicMsgBody body;
    body.successCount = 1;
    // Each bound gets an entry even when its count is zero, so the map always has nine. The call
    // of 7 ms is over 5 and within 10, so it counts under 10.
    for (int32_t bound : {5, 10, 50, 100, 200, 500, 1000, 2000, 3000}) body.timeBuckets[bound] = 0;
    body.timeBuckets[10] = 1;
    // With a single call the total, the longest and the shortest time are all the same 7 ms.
    body.totalTime = body.maxTime = body.minTime = 7;
    return body;
}

// Builds by hand the head that the reporter makes for module M, with the set a.b.c or without one.
kiv::StatPropMsgHead propertyHead(bool withSet) {
    kiv::StatPropMsgHead head;
    head.moduleName = withSet ? "M.abc" : "M";
    head.propertyName = "x";
    if (withSet) {
        head.setName = "a";
        head.setArea = "b";
        head.setId = "c";
    }
    return head;
}

kiv::StatPropMsgBody sumOf12() {
    kiv::StatPropInfo info;
    info.policy = "Sum";
    info.value = "12";
    kiv::StatPropMsgBody body;
    body.propertyInfos.push_back(info);
    return body;
}

// Shared by the tests of single structs and of whole request arguments, so a change in the field
// layout shows up in both.
constexpr const char* kHeadHex =
    "06 01 4D 16 09 61 6C 67 6F 2E 4B 42 61 72 26 03 67 65 74 36 00 "
    "46 09 31 32 37 2E 30 2E 30 2E 31 51 23 28 6C";
constexpr const char* kBodyHex =
    "00 01 1C 2C 38 00 09 00 05 1C 00 0A 10 01 00 32 1C 00 64 1C 01 00 C8 1C 01 01 F4 1C "
    "01 03 E8 1C 01 07 D0 1C 01 0B B8 1C 40 07 50 07 60 07";
constexpr const char* kPropHeadHex = "06 01 4D 16 00 26 01 78";
constexpr const char* kPropBodyHex = "09 00 01 0A 06 03 53 75 6D 16 02 31 32 0B";

TEST(StatMessageTest, CallLineGoldenBytes) {
    const kiv::StatMicMsgBody body = oneCallOf7Ms();
    EXPECT_EQ(simpleText(body),
              "1|0|0|9{5|0,10|1,50|0,100|0,200|0,500|0,1000|0,2000|0,3000|0}|7|7|7");
    EXPECT_EQ(structHex(body), kBodyHex);
    // Every counter is written, zeros and an empty bucket map included.
    EXPECT_EQ(structHex(kiv::StatMicMsgBody()), "0C 1C 2C 38 0C 4C 5C 6C");

    kiv::StatMicMsgHead head = callHead();
    EXPECT_EQ(structHex(head), kHeadHex);  // tags 0 to 6 always, 7 to 10 absent when empty
    // The four optional fields are added to the head just checked. The expected text is the
    // earlier one with bytes appended, so filling them must leave the encoding of tags 0 to 6
    // unchanged.
    head.calleeSetName = "s";
    head.calleeSetArea = "a";
    head.calleeSetId = "1";
    head.extra = "e";
    EXPECT_EQ(structHex(head), std::string(kHeadHex) + " 76 01 73 86 01 61 96 01 31 A6 01 65");
}

TEST(StatMessageTest, PropertyAndSampleGoldenBytes) {
    EXPECT_EQ(simpleText(sumOf12()), "1{{Sum|12}}");
    EXPECT_EQ(structHex(sumOf12()), kPropBodyHex);
    EXPECT_EQ(structHex(kiv::StatPropMsgBody()), "09 0C");  // the list is written even empty
    // Module name M.abc under set a.b.c; without a set, M alone and tags 3 to 5 absent.
    EXPECT_EQ(structHex(propertyHead(true)),
              "06 05 4D 2E 61 62 63 16 00 26 01 78 36 01 61 46 01 62 56 01 63");
    EXPECT_EQ(structHex(propertyHead(false)), kPropHeadHex);
    // A sample has no optional part: its empty texts and zero values are written too.
    EXPECT_EQ(structHex(kiv::StatSampleMsg()), "06 00 16 00 26 00 36 00 46 00 56 00 6C 7C 8C");
}

TEST(StatMessageTest, RequestArgumentsGoldenBytes) {
    // One entry is enough to fix the layout: the head as the key, then the body as the value.
    kiv::StatPropMsg properties{{propertyHead(false), sumOf12()}};
    EXPECT_EQ(toHex(kiv::encodeReportPropMsg(properties)),
              std::string("18 00 01 0A ") + kPropHeadHex + " 0B 1A " + kPropBodyHex + " 0B");
    kiv::StatMicMsg calls{{callHead(), oneCallOf7Ms()}};
    const std::string callMap =
        std::string("18 00 01 0A ") + kHeadHex + " 0B 1A " + kBodyHex + " 0B";
    // The flag follows the map as a second argument. False is still written, in a shorter form
    // than true, so the receiver finds it in both cases.
    EXPECT_EQ(toHex(kiv::encodeReportMicMsg(calls, true)), callMap + " 20 01");
    EXPECT_EQ(toHex(kiv::encodeReportMicMsg(calls, false)), callMap + " 2C");
    EXPECT_EQ(toHex(kiv::encodeReportSampleMsg({})), "19 0C");
}

// What the proxies were asked to send, one call at a time.
struct SentRequest {
    std::string operation;
    std::vector<char> arguments;
    int32_t timeoutMs;
};

// Stands in for the network by recording what the proxies hand over. The lock is needed because
// the report thread may send while the test reads.
class SentRequests {
  public:
    // The returned function holds a pointer to this object, so the object must outlive the proxies
    // and the reporter that use it.
    kiv::OneWayCall call() {
        return
            [this](const std::string& operation, std::vector<char> arguments, int32_t timeoutMs) {
                std::lock_guard<std::mutex> guard(mutex_);
                sent_.push_back({operation, std::move(arguments), timeoutMs});
            };
    }
    // Moves the list out and leaves it empty, so a second call returns just what was sent since.
    // The result is built before the guard lets go of the lock.
    std::vector<SentRequest> taken() {
        std::lock_guard<std::mutex> guard(mutex_);
        return std::move(sent_);
    }

  private:
    std::mutex mutex_;
    std::vector<SentRequest> sent_;
};

// Turns a map into text lines in its key order, so two maps can be compared without an equality
// operator on their structs, and a mismatch prints readably.
template <typename Map>
std::vector<std::string> linesOf(const Map& table) {
    std::vector<std::string> lines;
    for (const auto& [head, body] : table)
        lines.push_back(simpleText(head) + "  " + simpleText(body));
    return lines;
}

// The report thread runs (configure starts it), hence the suite's name.
TEST(StatSinkThreadTest, ReportsTravelAsRequestsThatDecodeToWhatWasCounted) {
    kiv_test::frameworkLogFile();
    // Declared before report, and so destroyed after it and its thread. Both proxies record into
    // this one object, which keeps the order of sending across the kinds of message.
    SentRequests requests;
    kiv::StatReport report(1);
    report.configure(std::make_shared<kiv::StatFProxy>(requests.call()),
                     std::make_shared<kiv::PropertyFProxy>(requests.call()), "M", "a.b.c", 60000,
                     1400, 7000);
    kiv::StatMicMsg calls{{callHead(), oneCallOf7Ms()}};
    // The text is taken before calls is handed over, so the comparison does not depend on what
    // reportMicMsg leaves in it.
    const std::vector<std::string> callLines = linesOf(calls);
    ASSERT_EQ(report.reportMicMsg(calls, false), 0);
    report.createPropertyReport("x", kiv::PropertyReport::sum())->addValue(12);
    ASSERT_EQ(report.reportPropMsg(), 0);
    kiv::StatSampleMsg sample;
    sample.text1 = "t1";
    // A negative number shows that the sign survives the wire.
    sample.value8 = -3;
    report.addSample(sample);
    ASSERT_EQ(report.reportSampleMsg(), 0);

    const std::vector<SentRequest> sent = requests.taken();
    // Exactly one request per report call. This must hold before the entries are indexed, and a
    // cycle run by the report thread itself would upset it.
    ASSERT_EQ(sent.size(), 3u);
    for (const SentRequest& request : sent) EXPECT_EQ(request.timeoutMs, 7000);

    EXPECT_EQ(sent[0].operation, "reportMicMsg");
    kiv::ZelInputStream micIn(sent[0].arguments.data(), sent[0].arguments.size());
    kiv::StatMicMsg decodedCalls;
    // Starts as the opposite of what was sent, so a read that left it untouched would fail the
    // check below.
    bool fromClient = true;
    micIn.read(decodedCalls, 1, true);
    micIn.read(fromClient, 2, true);
    EXPECT_EQ(linesOf(decodedCalls), callLines);
    EXPECT_FALSE(fromClient);

    EXPECT_EQ(sent[1].operation, "reportPropMsg");
    kiv::ZelInputStream propIn(sent[1].arguments.data(), sent[1].arguments.size());
    kiv::StatPropMsg decodedProperties;
    propIn.read(decodedProperties, 1, true);
    // The value fed as 12 comes back under the full head, with the set both joined to the module
    // name and in its own fields.
    EXPECT_EQ(linesOf(decodedProperties), std::vector<std::string>{"M.abc||x|a|b|c  1{{Sum|12}}"});

    EXPECT_EQ(sent[2].operation, "reportSampleMsg");
    kiv::ZelInputStream sampleIn(sent[2].arguments.data(), sent[2].arguments.size());
    std::vector<kiv::StatSampleMsg> decodedSamples;
    sampleIn.read(decodedSamples, 1, true);
    ASSERT_EQ(decodedSamples.size(), 1u);
    EXPECT_EQ(decodedSamples[0].text1, "t1");
    EXPECT_EQ(decodedSamples[0].value8, -3);
}

}  // namespace
