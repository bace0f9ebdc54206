// What the strategy side of a local back-test receives, event by event, against a recording
// kept in backtest_events.txt: a short run (two generated stocks, two trade days, a moving-
// average cross that trades only before the day's last ten bars) whose every event pushed to the
// strategy proxy and sent to the strategy service is recorded in order with its id, name, tag
// and the JSON text of its payload, read once the run has ended. The strategy's own view (the
// positions and figures its API gives at every group end) is recorded beside them. A change of
// the engine that changes nothing a listener observes leaves the recording as it is.
//
// Regenerate the recording (after a change that is meant to change what the strategy sees):
//
//   TAVRIN_RECORD_EVENT_STREAM=1 build/tests/test_strategy_event_stream --gtest_filter='EventStream.*Recording*'
//
// Each line holds the event's place, its direction, id, name, tag and a 64-bit FNV-1a hash of its
// JSON text; the first event of each id also holds the text itself, so that the recording shows
// what the payloads look like. A figure that differs between two runs of the same code (the wall
// clock's costTime) is left out of the text before it is hashed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/local_runner.h"
#include "framework/event/framework_events.h"
#include "framework/util/compress_util.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"
#include "support/market/generated_market.h"
#include "support/process/program_run.h"
#include "support/process/standin_process.h"
#include "tavrin/print.h"
#include "tavrin/strategy_api.h"

namespace {

constexpr const char* kRecordVariable = "TAVRIN_RECORD_EVENT_STREAM";
constexpr int kSymbols = 2;
constexpr int kMarketDays = 8;  // the stand-in's back-test runs from its seventh trade day: two days
constexpr size_t kFast = 3;
constexpr size_t kSlow = 8;
constexpr int kBarsPerDay = 240;
constexpr int kQuietBars = 10;  // no order in the day's last bars

// ---- the payloads as JSON ----------------------------------------------------------------------

// Made readable and free of the wall clock: the results' costTime (ms since the run started)
// becomes 0, and the daily records' packed lists their gzip'ed JSON text.
template <typename Payload>
void scrub(Payload&) {}
void scrub(algo::BackTestDailyUpdate& update) { update.detail.costTime = 0; }
void scrub(algo::BackTestRecord& record) {
    for (algo::BTResultDetail& detail : record.data) detail.costTime = 0;
    record.total.costTime = 0;
    record.runInfo.startTime = 0;  // the wall clock's
    record.runInfo.stopTime = 0;
}
void unpack(std::string& packed) {
    std::string plain;
    if (!packed.empty() && kiv::CompressUtil::uncompress(kiv::CompressUtil::kGzip, packed.data(), packed.size(), plain))
        packed = "gzip:" + plain;
}
void scrub(algo::BackTestPositionDailyRsp& record) { unpack(record.binData); }
void scrub(algo::BackTestOrderDailyRsp& record) { unpack(record.binData); }
void scrub(algo::BackTestClosedPositionDailyRsp& record) { unpack(record.binData); }

// A payload's JSON text; for a struct without a JSON form, its encoding with every byte outside
// printable ASCII written as \xNN (the texts inside stay readable).
template <typename Payload>
std::string textOf(const Payload& payload) {
    Payload copy = payload;
    scrub(copy);
    if constexpr (requires { copy.writeToJsonString(); }) {
        return copy.writeToJsonString();
    } else {
        std::vector<char> bytes;
        kiv::encodePayload(copy, bytes);
        std::string text;
        char escaped[5];
        for (const char byte : bytes) {
            const auto code = static_cast<unsigned char>(byte);
            if (code >= 0x20 && code < 0x7f && code != '\\') {
                text += byte;
            } else {
                std::snprintf(escaped, sizeof escaped, "\\x%02x", code);
                text += escaped;
            }
        }
        return text;
    }
}

// The text of any catalogued event's payload; empty for an id without a type.
std::string payloadText(kiv::Event& event) {
    switch (event.getEName()) {
#define ALGO_EVENT(id, NAME, Payload, base) \
    case id:                                \
        return textOf(event.getObject<Payload>());
#define ALGO_EVENT_UNNAMED(id, Payload, base) ALGO_EVENT(id, , Payload, base)
#include "protocol/events.def"
#undef ALGO_EVENT
#undef ALGO_EVENT_UNNAMED
        default:
            return "";
    }
}

// What differs from run to run of the same code: the results' costTime (ms since the run
// started), stamps of the wall clock (the market's times are of 2024, the machine's later), and
// the ids the engine makes from the wall clock, which become their number of appearance.
class WallClock {
  public:
    std::string without(const std::string& text) {
        static const std::regex costTime("(\"cost_?[tT]ime\"\\s*:\\s*)-?[0-9]+");
        static const std::regex stamp("\\b1(7[5-9]|[89][0-9])[0-9]{10}\\b");
        static const std::regex id("[0-9]{8}-[0-9]{6}-[0-9]{3}-[0-9]{3}[A-Z]*");
        const std::string plain = std::regex_replace(std::regex_replace(text, costTime, "$1\"\""), stamp, "wall");
        std::string out;
        auto from = plain.cbegin();
        for (std::sregex_iterator it(plain.begin(), plain.end(), id), end; it != end; ++it) {
            out.append(from, (*it)[0].first);
            const auto [found, added] = ids_.try_emplace(it->str(), ids_.size() + 1);
            out += "id" + std::to_string(found->second);
            from = (*it)[0].second;
        }
        out.append(from, plain.cend());
        return out;
    }

  private:
    std::map<std::string, size_t> ids_;
};

uint64_t fnv1a(const std::string& text) {
    uint64_t hash = 1469598103934665603ull;
    for (const unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

// ---- the recording sink in front of the strategy proxy -----------------------------------------

// Keeps every event the runner pushes to the proxy or sends to the strategy service, in order,
// and passes it on unchanged. A 1508 is also read at once now and then (a listener that keeps
// it), so that its text then can be compared with its text at the end.
class RecordingRunner : public algo::ILocalRunner, public algo::IRunnerEventSink {
  public:
    struct Kept {
        char direction;  // 'p' pushed to the proxy, 's' sent to the strategy service
        kiv::EventPtr event;
        std::string textWhenPushed;  // only for the 1508 events read at once
    };

    explicit RecordingRunner(std::shared_ptr<algo::ILocalRunner> inner) : inner_(std::move(inner)) {}

    void setProxy(algo::IRunnerEventSink* sink) override {
        proxy_ = sink;
        inner_->setProxy(this);
    }
    void setBackTestParam(const algo::BackTestParam& param) override { inner_->setBackTestParam(param); }
    void setStrategyInfo(const algo::StrategyInfo& info) override { inner_->setStrategyInfo(info); }
    int32_t prepare(const std::map<std::string, double>& marketCash) override { return inner_->prepare(marketCash); }
    std::vector<algo::Account> accountRecords() override { return inner_->accountRecords(); }
    int32_t start() override { return inner_->start(); }
    void stop() override { inner_->stop(); }
    void sendRunnerEvent(const kiv::EventPtr& event) override { inner_->sendRunnerEvent(event); }
    void persistDailyData() override { inner_->persistDailyData(); }

    void pushEvent(const kiv::EventPtr& event) override {
        keep('p', event);
        proxy_->pushEvent(event);
    }
    int32_t sendEvent(const kiv::EventPtr& event) override {
        keep('s', event);
        return proxy_->sendEvent(event);
    }

    std::vector<Kept> kept() {
        std::lock_guard<std::mutex> guard(lock_);
        return kept_;
    }

  private:
    void keep(char direction, const kiv::EventPtr& event) {
        Kept entry{direction, event, ""};
        if (event->getEName() == algo::EN_EXTERNAL_OUT_STRATEGY_DYNAMIC_RUN && ++runs_ % 25 == 1)
            entry.textWhenPushed = payloadText(*event);
        std::lock_guard<std::mutex> guard(lock_);
        kept_.push_back(std::move(entry));
    }

    const std::shared_ptr<algo::ILocalRunner> inner_;
    algo::IRunnerEventSink* proxy_ = nullptr;
    int runs_ = 0;  // the worker's alone
    std::mutex lock_;
    std::vector<Kept> kept_;
};

// ---- the strategy ------------------------------------------------------------------------------

// A moving-average cross on every focused stock (1,000 shares or none), quiet in the day's last
// bars; at every group end it writes what its API reports of positions and figures.
class CrossStrategy : public Tavrin::StrategyAnalyzer {
  public:
    void on_initialize(std::shared_ptr<Tavrin::StrategyApi>) override {}
    void on_before_market_open(std::shared_ptr<Tavrin::StrategyApi> api, const Tavrin::MarketParam&) override {
        barOfDay_.clear();
        const std::vector<std::string> pool = api->get_symbol_pool();
        api->set_focus_symbols(std::set<std::string>(pool.begin(), pool.end()));
        lines.push_back("open " + std::to_string(api->date_now()));
    }
    void on_bar(std::shared_ptr<Tavrin::StrategyApi> api, const Tavrin::Bar& bar) override {
        std::deque<double>& closes = closes_[bar.symbol];
        closes.push_back(bar.close);
        if (closes.size() > kSlow) closes.pop_front();
        const int bar_of_day = ++barOfDay_[bar.symbol];
        if (closes.size() < kSlow) return;
        const int side = mean(closes, kFast) > mean(closes, kSlow) ? 1 : -1;
        int& previous = sides_[bar.symbol];
        const bool crossed = previous != 0 && side != previous;
        previous = side;
        if (crossed && bar_of_day <= kBarsPerDay - kQuietBars)
            api->target_position(bar.symbol, side > 0 ? 1000 : 0, 0, "long", "", "cross", "");
    }
    void on_handle_data(std::shared_ptr<Tavrin::StrategyApi> api, int64_t timeExch) override {
        std::string line = "group " + std::to_string(timeExch) + " " + Tavrin::print(api->get_strategy_pnl());
        for (const Tavrin::SymbolPosition& position : api->get_symbol_positions()) line += " " + Tavrin::print(position);
        lines.push_back(line);
    }
    void on_depth(std::shared_ptr<Tavrin::StrategyApi>, const Tavrin::Quote&) override {}
    void on_timer(std::shared_ptr<Tavrin::StrategyApi>) override {}
    void on_order_update(std::shared_ptr<Tavrin::StrategyApi>, const Tavrin::OrderUpdate& update) override {
        lines.push_back("order " + Tavrin::print(update));
    }
    void on_terminate(std::shared_ptr<Tavrin::StrategyApi>, const Tavrin::StrategyExitInfo& info) override {
        lines.push_back("exit " + Tavrin::print(info));
    }

    std::vector<std::string> lines;  // the loop thread's

  private:
    static double mean(const std::deque<double>& closes, size_t count) {
        return std::accumulate(closes.end() - static_cast<std::ptrdiff_t>(count), closes.end(), 0.0) /
               static_cast<double>(count);
    }
    std::map<std::string, std::deque<double>> closes_;
    std::map<std::string, int> sides_;
    std::map<std::string, int> barOfDay_;
};

// ---- the run -----------------------------------------------------------------------------------

struct BackTestRun {
    std::string failure;  // empty when the run went through
    std::vector<RecordingRunner::Kept> events;
    std::vector<std::string> strategyLines;
};

std::string configuration(const std::string& dir, const std::string& token, const std::string& url,
                          const std::vector<std::string>& run) {
    generated_market::Options market;
    market.days = kMarketDays;
    market.symbols = kSymbols;
    std::string symbols;
    for (const std::string& symbol : generated_market::symbols(market))
        symbols += (symbols.empty() ? "\"" : ", \"") + symbol + "\"";
    return "{\"user\": \"stream\", \"token\": \"" + token + "\", \"broker\": \"" + url + "\", \"cache\": \"file://" +
           dir + "/cache\", \"force_intranet\": true, \"logpath\": \"" + dir + "/log\", \"loglevel\": \"WARN\", " +
           "\"instance_id\": \"" + run[0] + "\", \"local_replay\": true, \"initialize\": {\"symbols\": [" + symbols + "], " +
           "\"mode\": \"both\", \"bars\": [{\"interval\": \"1min\", \"count\": 20}], \"commission\": 0.0003, " +
           "\"backtest\": {\"start_date\": " + run[1] + ", \"end_date\": " + run[2] +
           ", \"cash\": {\"CS\": 1000000}}}}";
}

// One local back-test per process (the kit's runtime is released once): the tests share it.
const BackTestRun& theRun() {
    static const BackTestRun run = [] {
        BackTestRun out;
        kiv::registerFrameworkEvents();
        algo::registerCatalogueEvents();
        std::string pattern = (std::filesystem::temp_directory_path() / "tavrin_stream_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            out.failure = "no temporary folder";
            return out;
        }
        const std::string dir = pattern;
        const std::string token = "stream-" + std::to_string(::getpid());
        program_run::StandInProcess standIns(TAVRIN_STANDIN, dir, token, {"stream", kMarketDays, kSymbols});
        const std::string url = standIns.loginUrl();
        const std::vector<std::string> instance = standIns.localBackTest();
        if (url.empty() || instance.size() != 3) {
            out.failure = "the stand-ins did not start: " + program_run::readWhole(dir + "/standin.err");
            return out;
        }
        std::shared_ptr<RecordingRunner> recorder;
        algo::setLocalRunnerWrapper([&recorder](std::shared_ptr<algo::ILocalRunner> inner) {
            recorder = std::make_shared<RecordingRunner>(std::move(inner));
            return recorder;
        });
        CrossStrategy strategy;
        try {
            const std::shared_ptr<Tavrin::StrategyApi> api = Tavrin::StrategyApi::create_strategy_api();
            api->reg_analyzer(&strategy);
            if (api->init(configuration(dir, token, url, instance)) != 0) out.failure = "init failed";
            if (out.failure.empty()) api->wait_for_shutdown(-1);
        } catch (const std::exception& e) {
            out.failure = std::string("the run threw: ") + e.what();
        }
        algo::setLocalRunnerWrapper(nullptr);
        if (!recorder) {
            out.failure = "no runner was made";
            return out;
        }
        // Pushes come from the runner's worker, sends also from the loop thread (the last
        // records): each keeps its own order, not the order between the two.
        out.events = recorder->kept();
        std::stable_partition(out.events.begin(), out.events.end(),
                              [](const RecordingRunner::Kept& kept) { return kept.direction == 'p'; });
        out.strategyLines = strategy.lines;
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
        return out;
    }();
    return run;
}

// The recording's lines: the events, then the strategy's own lines.
std::vector<std::string> recordingOf(const BackTestRun& run) {
    std::vector<std::string> lines;
    std::set<int32_t> shown;
    WallClock clock;
    for (size_t i = 0; i < run.events.size(); ++i) {
        kiv::Event& event = *run.events[i].event;
        const int32_t id = event.getEName();
        const std::string text = clock.without(payloadText(event));
        char head[160];
        std::snprintf(head, sizeof head, "%zu %c %d %s [%s] %016llx", i, run.events[i].direction, id,
                      algo::eventIdToName(id).c_str(), event.getTag().c_str(),
                      static_cast<unsigned long long>(fnv1a(text)));
        lines.push_back(shown.insert(id).second ? std::string(head) + " " + text : std::string(head));
    }
    for (const std::string& given : run.strategyLines) {
        const std::string line = clock.without(given);
        char head[40];
        std::snprintf(head, sizeof head, "strategy %016llx ", static_cast<unsigned long long>(fnv1a(line)));
        lines.push_back(head + line.substr(0, line.find(' ')));
    }
    return lines;
}

std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(EventStream, RecordingOfTheStrategySideIsUnchanged) {
    const BackTestRun& run = theRun();
    ASSERT_EQ(run.failure, "");
    const std::vector<std::string> now = recordingOf(run);
    if (std::getenv(kRecordVariable) != nullptr) {
        std::ofstream out(EVENT_STREAM_FIXTURE, std::ios::trunc);
        for (const std::string& line : now) out << line << "\n";
        GTEST_SKIP() << "recorded " << now.size() << " lines into " << EVENT_STREAM_FIXTURE;
    }
    const std::vector<std::string> recorded = readLines(EVENT_STREAM_FIXTURE);
    ASSERT_FALSE(recorded.empty()) << EVENT_STREAM_FIXTURE;
    for (size_t i = 0; i < std::min(now.size(), recorded.size()); ++i) {
        if (now[i] == recorded[i]) continue;
        std::string text;
        if (i < run.events.size()) text = payloadText(*run.events[i].event);
        else if (i - run.events.size() < run.strategyLines.size()) text = run.strategyLines[i - run.events.size()];
        FAIL() << "first difference at line " << i << "\n  recorded: " << recorded[i] << "\n  now:      " << now[i]
               << "\n  its text now: " << text;
    }
    EXPECT_EQ(now.size(), recorded.size());
}

TEST(EventStream, KeptRunStateReadsTheSameAfterLaterQuotes) {
    const BackTestRun& run = theRun();
    ASSERT_EQ(run.failure, "");
    int compared = 0;
    for (const RecordingRunner::Kept& kept : run.events) {
        if (kept.textWhenPushed.empty()) continue;
        ++compared;
        EXPECT_EQ(payloadText(*kept.event), kept.textWhenPushed);
    }
    EXPECT_GT(compared, 2);
}

}  // namespace
