/*
 * Checks how property values are accumulated, taken and sent. A value passed to addValue() stays
 * in its property until takeValues() or a gathering by reportPropMsg() takes it, which also sets
 * the property back to its start, so the order of feeding and taking decides what a check sees.
 * Gathered values reach a capturing sink as batches, maps from a head to its body, which the tests
 * read back. Checks on the framework log use lower bounds or a before-and-after comparison, since
 * other tests may have written the same lines.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/stat/stat_test_util.h"

namespace {

using kiv::PropertyReport;
using kiv::PropertyReportImp;
using kiv::StatReport;
using kiv_test::CapturingPropertySink;
using kiv_test::countOf;
using kiv_test::frameworkLog;
using Values = PropertyReport::Values;

TEST(PropertyReportTest, SumAndAvgYieldTheirValueAndStartAgain) {
    struct Case {
        kiv::PropertyReportPtr property;
        std::vector<int32_t> fed;
        Values first;
        Values second;  // nothing fed in between
    };
    // The cases cover 3 + 4 - 2 = 5, averages with and without a fraction (3 / 2 = 1.5, 6 / 2 =
    // 3), an average over no values, which yields 0 rather than dividing by zero, and a sum that
    // wraps at 32 bits: 2147483647 + 1 gives -2147483648.
    const std::vector<Case> cases = {
        {new PropertyReportImp<PropertyReport::sum>({}),
         {3, 4, -2},
         {{"Sum", "5"}},
         {{"Sum", "0"}}},
        {new PropertyReportImp<PropertyReport::avg>({}), {1, 2}, {{"Avg", "1.5"}}, {{"Avg", "0"}}},
        {new PropertyReportImp<PropertyReport::avg>({}), {2, 4}, {{"Avg", "3"}}, {{"Avg", "0"}}},
        {new PropertyReportImp<PropertyReport::avg>({}), {}, {{"Avg", "0"}}, {{"Avg", "0"}}},
        {new PropertyReportImp<PropertyReport::sum>({}),
         {2147483647, 1},
         {{"Sum", "-2147483648"}},
         {{"Sum", "0"}}},
    };
    for (const Case& c : cases) {
        for (int32_t value : c.fed) c.property->addValue(value);
        EXPECT_EQ(c.property->takeValues(), c.first);
        EXPECT_EQ(c.property->takeValues(), c.second);
    }
}

// A reporter whose gathering the tests drive; its report thread sleeps through them.
class PropertyReportThreadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        kiv_test::frameworkLogFile();
        report.configure(nullptr, sink, "M", "a.b.c", 60000, 1400, 5000);
    }

    // Declared before report, so the reporter and its thread are torn down first. The test keeps
    // its own pointer to read the batches.
    std::shared_ptr<CapturingPropertySink> sink = std::make_shared<CapturingPropertySink>();
    StatReport report{1};
};

TEST_F(PropertyReportThreadTest, SecondCreationUnderANameReturnsTheFirstProperty) {
    kiv::PropertyReportPtr summing = report.createPropertyReport("x", PropertyReport::sum());
    kiv::PropertyReportPtr again = report.createPropertyReport("x", PropertyReport::avg());
    EXPECT_EQ(summing.get(), again.get());
    EXPECT_EQ(report.findPropertyReport("x").get(), summing.get());
    EXPECT_EQ(report.findPropertyReport("y").get(), nullptr);
    again->addValue(2);
    again->addValue(4);
    // 2 and 4 tell the policies apart: the sum is 6, an average would be 3. The avg asked for in
    // the second creation is thus ignored.
    EXPECT_EQ(again->takeValues(), (Values{{"Sum", "6"}}));
}

TEST_F(PropertyReportThreadTest, GatheringSendsEveryPropertyUnderItsHeadAndResetsIt) {
    report.createPropertyReport("tavrin.asyncqueue", PropertyReport::avg())->addValue(3);
    report.createPropertyReport("queue_et_order", PropertyReport::sum())->addValue(12);
    EXPECT_EQ(report.reportPropMsg(), 0);
    // Nothing is fed between the two gatherings, so the second batch shows the reset: the property
    // is still sent, with the value 0 instead of 12.
    EXPECT_EQ(report.reportPropMsg(), 0);

    std::vector<kiv::StatPropMsg> batches = sink->batches();
    ASSERT_EQ(batches.size(), 2u);
    kiv::StatPropMsgHead head;
    // The set a.b.c appears twice in a head: joined without dots behind the module name, and split
    // over the three set fields.
    head.moduleName = "M.abc";
    head.propertyName = "queue_et_order";
    head.setName = "a";
    head.setArea = "b";
    head.setId = "c";
    ASSERT_EQ(batches[0].count(head), 1u);
    ASSERT_EQ(batches[0].at(head).propertyInfos.size(), 1u);
    EXPECT_EQ(batches[0].at(head).propertyInfos[0].policy, "Sum");
    EXPECT_EQ(batches[0].at(head).propertyInfos[0].value, "12");
    EXPECT_EQ(batches[1].at(head).propertyInfos[0].value, "0");
    EXPECT_GE(
        countOf(frameworkLog(),
                "[StatReport::reportPropMsg display:M.abc||queue_et_order|a|b|c  1{{Sum|12}}]\n"),
        1);
}

TEST_F(PropertyReportThreadTest, WithoutAValidSetTheModuleNameStandsAlone) {
    // Replaces the fixture's a.b.c by a name of two parts, which does not count as a set.
    report.configure(nullptr, sink, "M", "a.b", 60000, 1400, 5000);
    report.createPropertyReport("plain", PropertyReport::sum());
    report.reportPropMsg();
    std::vector<kiv::StatPropMsg> batches = sink->batches();
    ASSERT_EQ(batches.size(), 1u);
    const kiv::StatPropMsgHead& head = batches[0].begin()->first;
    EXPECT_EQ(head.moduleName, "M");
    EXPECT_EQ(head.setName + head.setArea + head.setId, "");
}

TEST_F(PropertyReportThreadTest, TwentySevenPropertiesFillABatch) {
    // 28 is one more than a batch holds. Counting from 100 gives p100 to p127, names of equal
    // length, so no property is larger than another through its name.
    for (int i = 0; i < 28; ++i)
        report.createPropertyReport("p" + std::to_string(100 + i), PropertyReport::sum());
    report.reportPropMsg();
    std::vector<kiv::StatPropMsg> batches = sink->batches();
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0].size(), 27u);
    EXPECT_EQ(batches[1].size(), 1u);
}

TEST_F(PropertyReportThreadTest, WithoutASinkValuesAreStillTakenAndReset) {
    report.configure(nullptr, nullptr, "M", "", 60000, 1400, 5000);
    kiv::PropertyReportPtr property = report.createPropertyReport("dropped", PropertyReport::sum());
    property->addValue(5);
    // Taken after the property is fed but before gathering, so the comparison below sees just the
    // lines this gathering adds.
    int sendLines = countOf(frameworkLog(), "reportPropMsg send size:");
    report.reportPropMsg();
    EXPECT_EQ(countOf(frameworkLog(), "reportPropMsg send size:"), sendLines);
    EXPECT_GE(countOf(frameworkLog(), "[StatReport::reportPropMsg get size:1]"), 1);
    EXPECT_EQ(property->takeValues(), (Values{{"Sum", "0"}}));
}

// Feeding threads and the gathering thread: every value is reported once.
TEST_F(PropertyReportThreadTest, ValuesFedDuringGatheringAreNeverLostNorCountedTwice) {
    kiv::PropertyReportPtr property = report.createPropertyReport("fed", PropertyReport::sum());
    constexpr int kThreads = 4;
    constexpr int kValues = 5000;
    std::vector<std::thread> feeders;
    for (int t = 0; t < kThreads; ++t) {
        feeders.emplace_back([&] {
            for (int i = 0; i < kValues; ++i) property->addValue(1);
        });
    }
    // These gatherings compete with the feeders, so an addValue(1) may fall before or after any of
    // the takes. It must end up in exactly one batch.
    for (int i = 0; i < 20; ++i) report.reportPropMsg();
    for (std::thread& feeder : feeders) feeder.join();
    // Collects what was fed after the twentieth gathering. It has to follow the joins, or late
    // values would be missing from the total of 4 * 5000 = 20000.
    report.reportPropMsg();

    int64_t total = 0;
    for (const kiv::StatPropMsg& batch : sink->batches()) {
        for (const auto& [head, body] : batch) total += std::stoll(body.propertyInfos[0].value);
    }
    EXPECT_EQ(total, kThreads * kValues);
}

}  // namespace
