// The timing notice registered once per connection, however the caller's registration and the
// client's connect report meet: the stand-in answers every 3206 with a notice, so a second
// registration on one connection would bring the strategy the notice and its bars twice.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "framework/event/framework_events.h"
#include "strategy/signal/signal_proxy.h"
#include "support/strategy/bar_signal_standin.h"
#include "support/strategy/signal_doubles.h"
#include "support/strategy/strategy_env.h"

namespace {

[[maybe_unused]] const auto* const kEnv = strategy_test::registerEnvironment();

using strategy_test::marketMs;
constexpr int32_t kToday = 20210104;
const std::string kCallerMark = "mark-caller";
const std::string kClientMark = "mark-client";

// The bar client's connect reports as they pass: counted, and a connected report held at the
// gate while `hold` is in force.
class ReportGate {
  public:
    void hold() {
        std::lock_guard<std::mutex> guard(mutex_);
        held_ = true;
    }
    void release() {
        std::lock_guard<std::mutex> guard(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    // On the client's thread, before the report goes on.
    void pass(bool up) {
        std::unique_lock<std::mutex> guard(mutex_);
        ++(up ? ups_ : downs_);
        changed_.notify_all();
        if (up) changed_.wait(guard, [&] { return !held_; });
    }
    bool waitReports(int ups, int downs) {
        std::unique_lock<std::mutex> guard(mutex_);
        return changed_.wait_for(guard, std::chrono::seconds(20), [&] { return ups_ >= ups && downs_ >= downs; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    int ups_ = 0;
    int downs_ = 0;
};

class TimingRegistrationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Tavrin::SignalSettings settings;
        settings.requiredBars = {{60, 100}, {300, 20}};
        settings.matchInterval = 300;
        settings.instanceId = "inst-once";
        cache = std::make_shared<Tavrin::KBarDataProxy>(data, data->bars);
        proxy = std::make_unique<Tavrin::SignalProxy>(Tavrin::SignalProxy::Wiring{cache, data, &context, settings});
        // The real client, its connect report passing the gate; once the report is done a mark
        // follows on the report's thread, after whatever the report sent.
        proxy->setClientFactory([this](const std::string& name, kiv::RemoteEventClient::StateCallback report) {
            auto gated = [this, report](bool up, const kiv::RZ_Endpoint& at) {
                gate.pass(up);
                report(up, at);
                if (up) mark(kClientMark);
            };
            return kiv::RemoteEventClient::create(name, gated, true, kiv::RemoteEventClientConfig());
        });
        context.now = marketMs(kToday, 15, 5);
        notice.barList.data = {bar(300), bar(60)};
        standIn.scriptNotice(notice);
    }
    void TearDown() override {
        gate.release();
        proxy.reset();
        standIn.stop();
    }

    static algo::KBar bar(int64_t span) {
        algo::KBar out;
        out.symbol = "600000.CS";
        out.tradeDate = kToday;
        out.timeStop = marketMs(kToday, 15, 0);
        out.timeSpan = span;
        return out;
    }

    void mark(const std::string& tag) {
        if (kiv::RemoteEventClientPtr client = proxy->client()) {
            client->sendRemoteEvent(kiv::createEvent(kiv::EN_HEART_BEAT, tag, ""));
        }
    }

    bool initSignal() {
        return proxy->initSignal("bar-user", standIn.endpoint(), [this](const algo::KBar& b) { context.onNewBar(b); });
    }

    void regTiming() {
        proxy->subscribeBarSymbols({"600000.CS"});
        proxy->regTimingDailyBarUpdate({"600000.CS"}, 54000);
    }

    // Once the marks arrived, every registration sent before them on their threads has too; a
    // bar pushed after that reaches the strategy after every notice answered.
    void expectOneNotice(const std::set<std::string>& marks) {
        ASSERT_TRUE(standIn.servant().waitReceived([&](const auto& events) {
            std::set<std::string> seen;
            for (const auto& item : events) {
                if (item.event->getEName() == kiv::EN_HEART_BEAT) seen.insert(item.event->getTag());
            }
            return std::includes(seen.begin(), seen.end(), marks.begin(), marks.end());
        }, 20000));
        EXPECT_EQ(standIn.timingRequests().size(), 1u);
        algo::KBar last = bar(60);
        last.timeStop = marketMs(kToday, 15, 1);
        standIn.pushBar(last);
        ASSERT_TRUE(strategy_test::waitFor([&] {
            const auto bars = context.bars();
            return !bars.empty() && bars.back().timeStop == last.timeStop;
        }));
        EXPECT_EQ(context.messages().size(), 1u);
        EXPECT_EQ(context.bars().size(), notice.barList.data.size() + 1);
    }

    strategy_test::BarSignalStandIn standIn;
    std::shared_ptr<strategy_test::FakeDataApi> data = std::make_shared<strategy_test::FakeDataApi>();
    strategy_test::FakeContext context;
    std::shared_ptr<Tavrin::KBarDataProxy> cache;
    std::unique_ptr<Tavrin::SignalProxy> proxy;
    ReportGate gate;
    algo::KBarTimingNotify notice;
};

// The connection is up but its report has not run yet when the strategy registers: the report
// must not register a second time.
TEST_F(TimingRegistrationTest, RegisteredWhileTheConnectReportIsPending) {
    standIn.start();
    gate.hold();
    ASSERT_TRUE(initSignal());
    ASSERT_TRUE(gate.waitReports(1, 0));
    ASSERT_TRUE(proxy->client()->isConnected());
    regTiming();
    mark(kCallerMark);  // after the caller's sends, on its thread
    gate.release();
    expectOneNotice({kCallerMark, kClientMark});
}

// Registered while the service is unreachable: the registration goes out once the connection
// is up, and only once.
TEST_F(TimingRegistrationTest, RegisteredWhileTheServiceIsDown) {
    standIn.start();
    standIn.stop();  // the port is known, nobody listens on it
    ASSERT_TRUE(initSignal());
    ASSERT_TRUE(gate.waitReports(0, 1));  // refused
    regTiming();
    standIn.start();  // the client's next attempt connects
    expectOneNotice({kClientMark});
}

}  // namespace
