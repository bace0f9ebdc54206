// Who the position manager builds its updates for: every listener set-up receives exactly what
// it receives when every kind listens, and with nobody to receive them nothing is handed to the
// hub at all.

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <regex>

#include "framework/log/rz_log.h"
#include "tests/engine/position/position_manager_fixture.h"

namespace {

using namespace position_test;
using engine_fixture::at;

// What the manager publishes, the keeper's closed positions (211) included.
constexpr int32_t kUpdates[] = {111, 114, 206, 207, 208, 209, 211, 212, 220, 221};

bool isUpdate(int32_t id) { return std::find(std::begin(kUpdates), std::end(kUpdates), id) != std::end(kUpdates); }

template <typename Record>
std::string joined(const std::vector<Record>& records) {
    std::string out;
    for (const Record& r : records) out += r.writeToJsonString() + ";";
    return out;
}

std::string payloadOf(const kiv::EventPtr& e) {
    switch (e->getEName()) {
        case 111:
        case 114: return e->getObject<algo::Account>().writeToJsonString();
        case 206:
        case 211: return joined(e->getObject<algo::ClosedPositionList>().closedPositions);
        case 207: return joined(e->getObject<algo::OpenPositionList>().openPositions);
        case 208: return e->getObject<algo::OpenPosition>().writeToJsonString();
        default: return e->getObject<algo::OverallPosition>().writeToJsonString();
    }
}

// Id, tag, user and payload; generated identifiers and wall-clock stamps (they advance from
// run to run) left out.
std::vector<std::string> describe(const std::vector<kiv::EventPtr>& events) {
    static const std::regex generated("\"(id|openId|closeId|positionId|updated)\": (\"[^\"]*\"|[0-9]+)");
    std::vector<std::string> out;
    for (const auto& e : events) {
        if (!isUpdate(e->getEName())) continue;
        out.push_back(std::to_string(e->getEName()) + "|" + e->getTag() + "|" + e->getUserId() + "|" +
                      std::regex_replace(payloadOf(e), generated, "\"$1\": *"));
    }
    return out;
}

std::vector<std::string> withTag(const std::vector<std::string>& described, const std::string& tag) {
    std::vector<std::string> out;
    for (const std::string& d : described)
        if (d.find("|" + tag + "|") != std::string::npos) out.push_back(d);
    return out;
}

// The first entry where two runs part, for a readable failure.
std::string firstDifference(const std::vector<std::string>& got, const std::vector<std::string>& want) {
    for (size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
        const std::string g = i < got.size() ? got[i] : "(none)";
        const std::string w = i < want.size() ? want[i] : "(none)";
        if (g != w) return "#" + std::to_string(i) + "\n got:  " + g + "\n want: " + w;
    }
    return "";
}

// The ids of the updates handed to the hub, in order.
std::vector<int32_t> updatesIn(const std::vector<int32_t>& sends) {
    std::vector<int32_t> ids;
    std::copy_if(sends.begin(), sends.end(), std::back_inserter(ids), isUpdate);
    return ids;
}

enum class Listening { None, AccountTagLocal, AnyTagLocal, AnyTagRemote, ForwardingHub, Every };

struct Outcome {
    std::vector<std::string> local, remote;
    std::vector<int32_t> localSends, remoteSends;
};

// At info the order-update and lot events are built for their log lines, listened to or not.
struct LogicLevel {
    explicit LogicLevel(int32_t level) : was(KIV_CATEGORY_SITE("logic").logger().getLevel()) {
        KIV_CATEGORY_SITE("logic").logger().setLevel(level);
    }
    ~LogicLevel() { KIV_CATEGORY_SITE("logic").logger().setLevel(was); }
    int32_t was;
};

class PositionPublishReachTest : public ::testing::Test {
  protected:
    void TearDown() override {
        if (fixture) fixture->stop();
    }

    // Fills (opening, then a closing split), a quote, the order-side account update and
    // availability refresh, the engine's day end and one account's settlement: every publisher.
    Outcome run(Listening setup, int32_t logicLevel = kiv::kLogInfo) {
        LogicLevel level(logicLevel);
        if (fixture) fixture->stop();
        fixture = std::make_unique<PositionManagerFixture>();
        PositionManagerFixture& f = *fixture;
        f.start(true, false);
        subscribe(f, setup);
        algo::setRunModeSource([] { return 0; });  // the keeper publishes its closed positions
        f.setBar(kSymbol, kDay1, 11);
        f.open(kAccount, 100, 10, 1000);
        f.open(kAccount, 100, 12, 2000);
        f.close(kAccount, 150, 13, 3000);
        algo::setRunModeSource([] { return 2; });  // and the remote 212 copies
        f.deliver(f.event(algo::EN_QUOTE, f.quote(kSymbol, kDay1, 11.5, at(kDay1, 11))));
        f.manager->updateAccountDynamicOnOrder(kAccount);
        f.manager->updateAccountOverallPoisition(kAccount, at(kDay2, 9));
        f.manager->doDailySettlementForBackTest(std::to_string(kDay1), {kAccount, kOther});
        EXPECT_EQ(f.manager->settleAccountPosition(kAccount, kDay1), 0);
        Outcome out;
        out.local = describe(f.local->take());
        out.remote = describe(f.remote->take());
        std::lock_guard<std::mutex> guard(f.hub.sendsMutex);
        out.localSends = updatesIn(f.hub.localSends);
        out.remoteSends = updatesIn(f.hub.remoteSends);
        return out;
    }

    static void subscribe(PositionManagerFixture& f, Listening setup) {
        const kiv::IEventListenerPtr local(f.local.get()), remote(f.remote.get());
        for (int32_t id : kUpdates) {
            if (setup == Listening::AccountTagLocal) f.hub.subscribe(local, id, kAccount, 0, "");
            if (setup == Listening::AnyTagLocal || setup == Listening::Every) f.hub.subscribe(local, id, "", 0, "");
            if (setup == Listening::AnyTagRemote || setup == Listening::Every)
                f.hub.subscribe(remote, id, "", PositionManagerFixture::kRemoteClient, "");
        }
        f.hub.forwardsRemote = setup == Listening::ForwardingHub;
    }

    std::unique_ptr<PositionManagerFixture> fixture;
};

TEST_F(PositionPublishReachTest, EachListenerGetsWhatItGetsWhenEveryKindListensAndNobodyCostsNothing) {
    const Outcome every = run(Listening::Every);
    ASSERT_FALSE(every.local.empty());
    ASSERT_FALSE(every.remote.empty());
    ASSERT_FALSE(withTag(every.local, kAccount).empty());
    ASSERT_NE(std::find_if(every.local.begin(), every.local.end(),
                           [](const std::string& d) { return d.rfind("211|", 0) == 0; }),
              every.local.end());

    struct Case {
        const char* name;
        Listening setup;
        int32_t logicLevel;
        std::vector<std::string> local, remote;
        // The updates handed to the hub, by id; null: not checked (a copy sent both ways goes to
        // each side when either may take it).
        const std::vector<int32_t>* localSends;
        const std::vector<int32_t>* remoteSends;
    };
    const std::vector<int32_t> nothing;
    // Three fills (a lot, the overall position by account and by id each), then the settled lot.
    const std::vector<int32_t> logged{208, 209, 220, 208, 209, 220, 208, 209, 220, 208};
    constexpr int32_t kInfo = kiv::kLogInfo, kWarn = kiv::kLogWarn;
    const Case cases[] = {
        {"nobody", Listening::None, kWarn, {}, {}, &nothing, &nothing},
        {"nobody, lines at info", Listening::None, kInfo, {}, {}, &logged, &logged},
        {"a local listener of the account's tag", Listening::AccountTagLocal, kWarn, withTag(every.local, kAccount),
         {}, nullptr, nullptr},
        {"a local listener of any tag", Listening::AnyTagLocal, kWarn, every.local, {}, nullptr, nullptr},
        {"a remote session of any tag", Listening::AnyTagRemote, kWarn, {}, every.remote, nullptr,
         &every.remoteSends},
        {"a hub forwarding remote sends unsubscribed", Listening::ForwardingHub, kWarn, {}, {}, nullptr,
         &every.remoteSends},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome got = run(c.setup, c.logicLevel);
        EXPECT_EQ(firstDifference(got.local, c.local), "");
        EXPECT_EQ(firstDifference(got.remote, c.remote), "");
        if (c.localSends != nullptr) {
            EXPECT_EQ(got.localSends, *c.localSends);
        }
        if (c.remoteSends != nullptr) {
            EXPECT_EQ(got.remoteSends, *c.remoteSends);
        }
    }
}

}  // namespace
