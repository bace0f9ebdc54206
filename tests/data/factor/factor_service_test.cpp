// The factor service client against the loopback stand-in of the factor service.

#include <gtest/gtest.h>

#include <cmath>

#include "common/eno_codes.h"
#include "data/factor/factor_service.h"
#include "factor_env.h"
#include "support/factor/factor_stand_in.h"

namespace {

using factor_fixture::FactorStandIn;
using factor_test::kStockA;
using factor_test::kStockB;
using factor_test::RecordingReceiver;

// The binary servant, or with `http` the envelope a plain router key selects (its servant name
// left to the provider).
GlobalOption serviceOption(const FactorStandIn& standIn, uint32_t timeoutMs = 5000, bool http = false) {
    GlobalOption option;
    option.user = "tester";
    option.headers = {{"X-GUID", "guid-1"}};
    option.cache.mode = CacheOption::kNone;
    option.endpoints.timeout_ms = timeoutMs;
    bool isHttp = false;
    // Parsing fills the endpoint; what it says about HTTP is dropped, because the parameter
    // decides that on the next line.
    EXPECT_TRUE(parseEndpointCommand(standIn.endpoint(), isHttp, option.endpoints.factor.endpoint));
    option.endpoints.factor.is_http = http;
    if (!http) option.endpoints.factor.servant = "algo.FactorTsbReadServer.FDataServerObj";
    return option;
}

// Makes distinct names by number: names("S", 3) gives S0, S1, S2. They serve to reach the count
// limits, not to match fixture data.
std::vector<std::string> names(const std::string& stem, size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) out.push_back(stem + std::to_string(i));
    return out;
}

class FactorServiceThread : public ::testing::Test {
  protected:
    FactorServiceThread()
        : standIn(factor_fixture::serviceData(), factor_fixture::factors()), provider(host.host) {
        provider.init(nullptr, serviceOption(standIn));
    }

    factor_test::Host host;
    FactorStandIn standIn;
    Tavrin::FactorDataZelProvider provider;
};

TEST_F(FactorServiceThread, LimitsRefuseWithoutSending) {
    const auto one = names("S", 1);
    // The range limit works on the dates as plain integers, not on days: 20240102 - 20230102 =
    // 10000 passes and 20240102 - 20230101 = 10001 is refused. It applies above 1000 symbols, as
    // does the limit to one factor; 1000 symbols with 20 factors over ten years still pass. A
    // reversed window or an empty factor list is sent as it is, while an empty symbol list is
    // refused.
    struct Case {
        const char* name;
        size_t factors;
        std::vector<std::string> symbols;
        int32_t start, end;
        int expected;
    } cases[] = {
        {"no symbols", 1, {}, 20240102, 20240102, Tavrin::ENO_PARAM_UNVALID},
        {"20 factors", 20, one, 20240102, 20240102, 0},
        {"21 factors", 21, one, 20240102, 20240102, Tavrin::ENO_PARAM_UNVALID},
        {"1001 symbols 2 factors", 2, names("S", 1001), 20240102, 20240102, Tavrin::ENO_PARAM_UNVALID},
        {"1001 symbols range 10000", 1, names("S", 1001), 20230102, 20240102, 0},
        {"1001 symbols range 10001", 1, names("S", 1001), 20230101, 20240102, Tavrin::ENO_PARAM_UNVALID},
        {"1000 symbols 20 factors ten years", 20, names("S", 1000), 20140102, 20240102, 0},
        {"start after end", 1, one, 20240105, 20240102, 0},
        {"no factors", 0, one, 20240102, 20240102, 0},
    };
    for (const Case& c : cases) {
        standIn.clearCalls();
        RecordingReceiver receiver;
        const auto factors = names("f", c.factors);
        // Calls the request function directly, below get_data, so the limits are tested on their
        // own and nothing in between can change the arguments.
        Tavrin::FactorCallArgs args;
        args.provider = &provider;
        args.receiver = &receiver;
        args.proxy = provider.get_proxy();
        args.start_date = c.start;
        args.end_date = c.end;
        const int rc = Tavrin::get_factor_data(args, "tester", factors, c.symbols);
        EXPECT_EQ(rc, c.expected) << c.name;
        const auto calls = standIn.calls();
        // A refused request must not reach the service at all, and an accepted one is sent exactly
        // once.
        ASSERT_EQ(calls.size(), c.expected == 0 ? 1u : 0u) << c.name;
        if (calls.empty()) continue;
        const auto& sent = calls[0].request;
        EXPECT_EQ(calls[0].function, "getFactorData");
        EXPECT_EQ(sent.clientInfo.user, "tester");
        // Type 2 asks for the reply compressed with LZ4.
        EXPECT_EQ(sent.compressType, 2);
        EXPECT_EQ(sent.startDate, c.start);
        EXPECT_EQ(sent.endDate, c.end);
        EXPECT_EQ(sent.factors.size(), c.factors);
        EXPECT_EQ(sent.symbols, c.symbols);
    }
}

TEST_F(FactorServiceThread, SeriesBeforeRowsAndFramesOnRequest) {
    RecordingReceiver receiver;
    // The table factor is named first on purpose: delivery order follows the kind of data, not the
    // order of the request.
    ASSERT_EQ(provider.get_data({"holders", "pe_daily"}, {kStockA, kStockB}, 20240102, receiver), 0);
    // Series of pe_daily on the day first (both symbols), then the holders rows.
    ASSERT_EQ(receiver.deliveries.size(), 5u);
    EXPECT_EQ(receiver.deliveries[0].kind, "value");
    EXPECT_EQ(receiver.deliveries[0].value, 10.5);
    EXPECT_EQ(receiver.deliveries[1].value, 20.0);
    for (size_t i = 2; i < 5; ++i) EXPECT_EQ(receiver.deliveries[i].kind, "cell") << i;
    EXPECT_EQ(receiver.deliveries[2].cell.columns.at("holder").strings, (std::vector<std::string>{"X", "Y"}));

    // The same rows as frames: the receiver's want_frame switches the delivery from on_table_cell
    // to on_value.
    const auto frames = factor_test::framedHolders(provider);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].report, 20231231);
}

TEST_F(FactorServiceThread, HttpCarriedServantNameServesToo) {
    Tavrin::FactorDataZelProvider carried(host.host);
    carried.init(nullptr, serviceOption(standIn, 5000, true));
    RecordingReceiver receiver;
    ASSERT_EQ(carried.get_data({"pe_daily"}, {kStockA}, 20240102, receiver), 0);
    ASSERT_EQ(receiver.deliveries.size(), 1u);
    EXPECT_EQ(receiver.deliveries[0].value, 10.5);
    EXPECT_EQ(standIn.calls().size(), 1u);
}

TEST_F(FactorServiceThread, ByNumRequestCarriesTheSetWhenNoSymbols) {
    RecordingReceiver receiver;
    // Without symbols this call is not refused, unlike get_factor_data above; the request names a
    // symbol set in their place.
    ASSERT_EQ(provider.get_data_by_num({"eps_report"}, {}, 20240105, 20231231, 1, receiver), 0);
    const auto calls = standIn.calls();
    ASSERT_EQ(calls.size(), 1u);
    const auto& sent = calls[0].byNumRequest;
    EXPECT_EQ(calls[0].function, "getFactorDataByNum");
    EXPECT_TRUE(sent.symbols.empty());
    EXPECT_EQ(sent.symbolSets, (std::map<std::string, int32_t>{{"CS.SET", 0}}));
    EXPECT_EQ(sent.date, 20240105);
    EXPECT_EQ(sent.report, 20231231);
    EXPECT_EQ(sent.num, 1);
    // The whole set was asked for, but one symbol has a value for this period.
    ASSERT_EQ(receiver.deliveries.size(), 1u);
    EXPECT_EQ(receiver.deliveries[0].value, 1.2);
}

TEST_F(FactorServiceThread, ScriptedRepliesGiveTheirCodes) {
    using Mode = FactorStandIn::Mode;
    // A script holds the mode, the service's return code and the compress type. Service codes come
    // back unchanged, negative ones too. Empty data is fine for a plain reply, where it decodes to
    // no values, but an error for the other types listed. No failing case delivers anything.
    struct Case {
        const char* name;
        FactorStandIn::Script script;
        int expected;
        size_t delivered;
    } cases[] = {
        {"plain reply", {Mode::kServe, 0, 1}, 0, 2},
        {"service code 8", {Mode::kResult, 8, 2}, 8, 0},
        {"service code -7", {Mode::kResult, -7, 2}, -7, 0},
        {"plain, no bytes", {Mode::kEmptyData, 0, 1}, 0, 0},
        {"lz4, no bytes", {Mode::kEmptyData, 0, 2}, Tavrin::ENO_DATA_COMPRESS_FAIL, 0},
        {"compress type 0", {Mode::kEmptyData, 0, 0}, Tavrin::ENO_DATA_COMPRESS_FAIL, 0},
        {"compress type 3", {Mode::kEmptyData, 0, 3}, Tavrin::ENO_DATA_COMPRESS_FAIL, 0},
        {"undecodable", {Mode::kUndecodable, 0, 1}, Tavrin::ENO_DATA_RD_EXCEPTION, 0},
    };
    for (const Case& c : cases) {
        // Replaces the script of the previous case; the provider stays the same, so a failed call
        // must leave it usable for the next one.
        standIn.setScript(c.script);
        RecordingReceiver receiver;
        EXPECT_EQ(provider.get_data("pe_daily", {kStockA}, 20240102, 20240103, receiver), c.expected) << c.name;
        EXPECT_EQ(receiver.deliveries.size(), c.delivered) << c.name;
    }
}

TEST_F(FactorServiceThread, NoAnswerTimesOutWithThirteen) {
    FactorStandIn silent(factor_fixture::serviceData(), factor_fixture::factors());
    silent.setScript({FactorStandIn::Mode::kSilent, 0, 2});
    Tavrin::FactorDataZelProvider quick(host.host);
    quick.init(nullptr, serviceOption(silent, 1000));
    RecordingReceiver receiver;
    EXPECT_EQ(quick.get_data("pe_daily", {kStockA}, 20240102, 20240103, receiver), Tavrin::ENO_DATA_RD_EXCEPTION);
    EXPECT_EQ(silent.calls().size(), 1u);  // sent once, never retried
}

TEST_F(FactorServiceThread, ReceiverExceptionEndsTheCallKeepingEarlierDeliveries) {
    int seen = 0;
    // Three values lie in the window. The second one throws, so the third is not delivered and
    // seen stays at 2; the exception becomes a return code and does not leave get_data.
    Tavrin::FactorAnyValueReceiver throwing(
        [&seen](const std::string&, const std::string&, const Tavrin::FactorValue&) {
            if (++seen == 2) throw std::runtime_error("receiver full");
        },
        nullptr, false);
    EXPECT_EQ(provider.get_data("pe_daily", {kStockA}, 20240102, 20240105, throwing), Tavrin::ENO_DATA_RD_EXCEPTION);
    EXPECT_EQ(seen, 2);
    // Null callbacks are allowed: rows without a taker are dropped and the call succeeds.
    Tavrin::FactorAnyValueReceiver ignoring(nullptr, nullptr, false);
    EXPECT_EQ(provider.get_data("holders", {kStockA}, 20240102, 20240105, ignoring), 0);
}

// Delivery of a decoded result, without the transport.
TEST(FactorDelivery, PositionsFromLastAndMissingMetadata) {
    algo::Factor table;
    table.name = "grid";
    table.ftype = 10;
    // Positions 0 and 2 share the name v and position 1 is not described. Both described columns
    // therefore add to the same cell column, which makes the order of the walk visible in the
    // result.
    table.tableFieldInfo = R"({"fieldInfo": [{"index": 0, "type": 2, "name": "v"},
                                             {"index": 2, "type": 2, "name": "v"}]})";
    // Replaces the fixture's factors, so grid is the one factor with metadata.
    factor_test::Host host({table});
    // No init is needed: delivery uses the provider for metadata, not for a connection.
    Tavrin::FactorDataZelProvider provider(host.host);

    algo::FieldFrame frame;
    frame.date = 20240102;
    frame.values.resize(3);
    frame.values[0].doubleValues = {1.0};
    frame.values[1].doubleValues = {2.0};  // no metadata column: skipped
    frame.values[2].doubleValues = {3.0};
    algo::CompactFactorField field;
    field.tableFields["grid"][kStockA].frames = {frame, algo::FieldFrame()};  // the empty frame is skipped
    // Table rows cannot be read without metadata, so this factor gives no delivery.
    field.tableFields["unknown"][kStockA].frames = {frame};
    // This factor has no metadata either, yet its number is delivered: series values do not depend
    // on it.
    field.seriesFields["zeta"][kStockA].values.resize(2);
    field.seriesFields["zeta"][kStockA].values[0].text = "not a number";
    field.seriesFields["zeta"][kStockA].values[1].value = 4.0;
    RecordingReceiver receiver;
    Tavrin::on_factor_data(provider, field, receiver);
    // One series number and one grid row remain, series first.
    ASSERT_EQ(receiver.deliveries.size(), 2u);
    EXPECT_EQ(receiver.deliveries[0].value, 4.0);  // the text entry is not delivered
    const auto& cell = receiver.deliveries[1].cell;
    EXPECT_EQ(receiver.deliveries[1].factor, "grid");
    ASSERT_EQ(cell.columns.size(), 1u);
    EXPECT_EQ(cell.columns.at("v").doubles, (std::vector<double>{3.0, 1.0}));  // position 2, then 0
}

TEST(FactorDelivery, UnpackingByCompressType) {
    algo::CompactFactorField field;
    field.seriesFields["pe_daily"][kStockA].values.resize(1);
    // Packs and unpacks the same field, once plain and once with LZ4.
    for (int32_t type : {1, 2}) {
        algo::CompactFactorField out;
        ASSERT_EQ(Tavrin::uncompressRspToObj(FactorStandIn::pack(field, type), out), 0) << type;
        EXPECT_EQ(out.seriesFields.size(), 1u);
    }
    algo::FactorDataRsp rsp;
    rsp.compressType = 2;
    rsp.data = {'\x7f', '\x7f'};  // not an LZ4 block
    algo::CompactFactorField out;
    // Damaged bytes have a code of their own, apart from the one for missing bytes in the scripted
    // replies.
    EXPECT_EQ(Tavrin::uncompressRspToObj(rsp, out), Tavrin::ENO_DATA_UNCOMPRESS_FAIL);
    // The data is still the two bytes from above, so here the type itself is what gets rejected;
    // with empty data, types 0 and 3 gave ENO_DATA_COMPRESS_FAIL.
    rsp.compressType = 5;
    EXPECT_EQ(Tavrin::uncompressRspToObj(rsp, out), Tavrin::ENO_DATA_NOT_EXSIT);
}

}  // namespace
