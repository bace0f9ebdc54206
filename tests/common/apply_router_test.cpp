// Routing of the service endpoints from the login router's answer: node choice, key families,
// configured slots kept, servant names, strategy endpoints and the refused entries.

#include <gtest/gtest.h>

#include <string>

#include "common/global_option.h"
#include "config_test_util.h"

using common_test::errorOf;

namespace {

// The whole message is compared, for a router with no node filled and for one whose only filled
// node is extNode3.
const std::string kEmptyNode =
    "[ENO_PARAM_UNVALID]Module [login] get remote config info fail, router info is empty";

std::string entry(const std::string& host, int port) {
    return "some.Servant@tcp -h " + host + " -p " + std::to_string(port);
}

// Every family names a host of its own, so the test sees which one was read.
algo::NodeConfig fullNode() {
    algo::NodeConfig node;
    const struct {
        const char* prefix;
        const char* host;
    } families[] = {{"", "10.0.0.1"}, {"kiv_", "10.0.0.2"}, {"intranet_", "10.0.0.3"}};
    for (const auto& family : families) {
        node.endpoints[std::string(family.prefix) + "base_endpoint"] = entry(family.host, 9000);
        node.endpoints[std::string(family.prefix) + "kbar_endpoint"] = entry(family.host, 9001);
        node.endpoints[std::string(family.prefix) + "data_endpoint"] = entry(family.host, 9002);
    }
    return node;
}

// The pointer to member picks the one node to fill; the others stay default-constructed, so a test
// knows which node an endpoint came from.
algo::UserRouter routerWith(algo::NodeConfig algo::UserRouter::*which, const algo::NodeConfig& node) {
    algo::UserRouter router;
    router.*which = node;
    return router;
}

TEST(ApplyRouter, KeyFamilyChosenByTheFlagsFillsEverySlot) {
    // With both flags set the intranet family wins over the kiv one. Only the unprefixed family,
    // read when neither flag is set, makes the slots http.
    const struct {
        bool forceIntranet;
        bool useKiv;
        const char* host;
        bool http;
    } rows[] = {{false, false, "10.0.0.1", true},
                {false, true, "10.0.0.2", false},
                {true, false, "10.0.0.3", false},
                {true, true, "10.0.0.3", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.host);
        GlobalOption option;
        option.has_strategy = false;
        option.endpoints.force_intranet = row.forceIntranet;
        option.endpoints.use_kiv_endpoints = row.useKiv;
        option.applyRouter(routerWith(&algo::UserRouter::backTestNode, fullNode()));
        // The order matters: the index is added to 9000 below and has to match the ports of
        // fullNode, where the factor slot's entry is data_endpoint with 9002.
        const ServiceEndpoint* slots[] = {&option.endpoints.base, &option.endpoints.kbar, &option.endpoints.factor};
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(slots[i]->is_set);
            EXPECT_EQ(slots[i]->is_http, row.http);
            EXPECT_EQ(slots[i]->endpoint.getHost(), row.host);
            EXPECT_EQ(slots[i]->endpoint.getPort(), 9000 + i);
            // entry() writes no timeout, so 3000 is what an endpoint gets when its text names
            // none.
            EXPECT_EQ(slots[i]->endpoint.getTimeout(), 3000);
        }
        // The servant follows the form of the slot, not the entry's "some.Servant". Base and
        // factor name the same server in the non-http form and differ only in the object.
        EXPECT_EQ(option.endpoints.base.servant, row.http ? "quant_base_server" : "algo.FactorTsbReadServer.AssistObj");
        EXPECT_EQ(option.endpoints.kbar.servant, row.http ? "quant_kbar_server" : "algo.KBarReadServer.KBarObj");
        EXPECT_EQ(option.endpoints.factor.servant,
                  row.http ? "quant_fct_server" : "algo.FactorTsbReadServer.FDataServerObj");
        // The router's answer is kept whole: three families of three keys, including those the
        // flags passed over.
        EXPECT_EQ(option.router.backTestNode.endpoints.size(), 9u);
    }
}

TEST(ApplyRouter, ConfiguredSlotKeepsItsEndpointAndTakesTheServantOfItsForm) {
    GlobalOption option;
    option.has_strategy = false;
    option.endpoints.base.is_set = true;
    option.endpoints.base.is_http = false;
    option.endpoints.base.endpoint.setHost("192.168.1.1");
    option.endpoints.base.endpoint.setPort(7000);
    option.applyRouter(routerWith(&algo::UserRouter::backTestNode, fullNode()));
    EXPECT_EQ(option.endpoints.base.endpoint.getHost(), "192.168.1.1");
    EXPECT_EQ(option.endpoints.base.endpoint.getPort(), 7000);
    EXPECT_EQ(option.endpoints.base.servant, "algo.FactorTsbReadServer.AssistObj");
    EXPECT_EQ(option.endpoints.kbar.endpoint.getHost(), "10.0.0.1");
}

TEST(ApplyRouter, NodeOneThenTwoThenFourAndNeverThree) {
    // One base entry is enough for a node to be chosen; slots without an entry raise no error.
    // Each node has its own host, which identifies it.
    algo::NodeConfig one;
    one.endpoints["base_endpoint"] = entry("10.1.1.1", 1);
    algo::NodeConfig two;
    two.endpoints["base_endpoint"] = entry("10.2.2.2", 2);
    algo::NodeConfig four;
    four.endpoints["base_endpoint"] = entry("10.4.4.4", 4);

    // Each call needs a fresh option: a slot that is already set keeps its endpoint, so a reused
    // one would go on reporting the first host.
    const auto hostOf = [](const algo::UserRouter& router) {
        GlobalOption option;
        option.has_strategy = false;
        option.applyRouter(router);
        return option.endpoints.base.endpoint.getHost();
    };
    algo::UserRouter all;
    all.backTestNode = one;
    all.strategyNode = two;
    all.srNode = four;
    EXPECT_EQ(hostOf(all), "10.1.1.1");
    all.backTestNode = algo::NodeConfig();
    EXPECT_EQ(hostOf(all), "10.2.2.2");
    all.strategyNode = algo::NodeConfig();
    EXPECT_EQ(hostOf(all), "10.4.4.4");

    GlobalOption option;
    EXPECT_EQ(errorOf([&] { option.applyRouter(algo::UserRouter()); }), kEmptyNode);
    EXPECT_EQ(errorOf([&] { option.applyRouter(routerWith(&algo::UserRouter::extNode3, one)); }), kEmptyNode);
}

TEST(ApplyRouter, EntriesThatAreNoServantAtEndpointAreRefusedWithTheirSlotAndValue) {
    const struct {
        const char* key;
        const char* value;
        // The message names the slot, not the key, so a bad data_endpoint is reported as "factor".
        const char* word;
    } rows[] = {{"base_endpoint", "tcp -h 10.0.0.2 -p 9000", "base"},
                {"kbar_endpoint", "a@b@tcp -h 10.0.0.2 -p 9000", "kbar"},
                {"data_endpoint", "x@", "factor"},
                {"base_endpoint", "x@tcp -h 10.0.0.2 -p 99999", "base"},
                {"base_endpoint", "x@carrier-pigeon", "base"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value);
        algo::NodeConfig node;
        node.endpoints[row.key] = row.value;
        GlobalOption option;
        option.has_strategy = false;
        EXPECT_EQ(errorOf([&] { option.applyRouter(routerWith(&algo::UserRouter::backTestNode, node)); }),
                  std::string("[ENO_PARAM_UNVALID]Module [login] parse ") + row.word + " end point fail, ep[" +
                      row.value + "]");
        EXPECT_TRUE(option.router.backTestNode.endpoints.empty());  // not stored on failure
    }
}

// Base is filled before kbar fails and is not rolled back, so an option whose applyRouter failed
// is partly changed, although its router is not stored.
TEST(ApplyRouter, SlotsFilledBeforeAFailureStay) {
    algo::NodeConfig node;
    node.endpoints["base_endpoint"] = entry("10.0.0.2", 9000);
    node.endpoints["kbar_endpoint"] = "no-at-sign";
    GlobalOption option;
    option.has_strategy = false;
    EXPECT_NE(errorOf([&] { option.applyRouter(routerWith(&algo::UserRouter::backTestNode, node)); }), "no error");
    EXPECT_TRUE(option.endpoints.base.is_set);
    EXPECT_FALSE(option.endpoints.kbar.is_set);
}

TEST(ApplyRouter, StrategyEndpointsFromTheNodeOfItsKind) {
    algo::NodeConfig live;
    live.endpoints["base_endpoint"] = entry("10.0.0.2", 9000);
    live.intranetHost = "10.9.9.9";
    live.intranetPort = 7100;
    live.intranetProtocol = "ssl://10.9.9.8";
    // An empty public host makes the intranet fields apply; once it is filled, further down, the
    // public ones take over.
    live.publicHost = "";
    algo::UserRouter router;
    router.srNode = live;

    GlobalOption option;
    option.has_strategy = true;
    option.strategy.kind = Tavrin::StrategyOption::kLive;
    option.applyRouter(router);
    EXPECT_TRUE(option.strategy.has_strategy_endpoint);
    EXPECT_EQ(option.strategy.strategy_endpoint.getHost(), "10.9.9.9");
    EXPECT_EQ(option.strategy.strategy_endpoint.getPort(), 7100);
    EXPECT_EQ(option.strategy.kbar_endpoint.getHost(), "10.9.9.8");
    EXPECT_EQ(option.strategy.kbar_endpoint.getPort(), 443);

    router.srNode.publicHost = "203.0.113.5";
    router.srNode.publicPort = 8100;
    router.srNode.publicProtocol = "tcp://203.0.113.6:8200";
    GlobalOption publicOption;
    publicOption.has_strategy = true;
    publicOption.strategy.kind = Tavrin::StrategyOption::kLive;
    publicOption.applyRouter(router);
    EXPECT_EQ(publicOption.strategy.strategy_endpoint.getHost(), "203.0.113.5");
    EXPECT_EQ(publicOption.strategy.kbar_endpoint.getPort(), 8200);

    // The copy starts with both strategy endpoints set. Clearing has_strategy_endpoint lets only
    // the first be chosen again, now from the intranet fields; the kbar port stays 8200 instead of
    // becoming 443.
    GlobalOption forced = publicOption;
    forced.strategy.has_strategy_endpoint = false;
    forced.endpoints.force_intranet = true;
    forced.applyRouter(router);
    EXPECT_EQ(forced.strategy.strategy_endpoint.getHost(), "10.9.9.9");
    EXPECT_EQ(forced.strategy.kbar_endpoint.getPort(), 8200);  // already set: kept
}

}  // namespace
