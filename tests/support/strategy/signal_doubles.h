/*
 * Replaces the context and the data API that the bar supply is built on, so that its decisions can
 * be driven by set values and read back as records. Inputs are public fields that a test fills in:
 * clock, date, pool, trading days, session times. Outputs are appended to vectors under a mutex
 * and handed out as copies, so they can be read while other threads still record. FakeDataApi owns
 * a RecordingBars and exposes the same object as its bar module, which is how stored bars and
 * by-count reads reach the test. Queries that have no scripted input give fixed neutral answers.
 */
#pragma once
// Doubles of what the bar supply works with: the strategy's context (a settable clock and trade
// date, recorded messages, exits and bars), a data API over a small calendar (markets "CS" and
// "CF", open 09:30, close 15:00, reference data by the text after the symbol's "."), with the
// bar module's face that records what it is asked to store or read. Header only: the fuzz
// targets use it too.
//
//   auto data = std::make_shared<strategy_test::FakeDataApi>();
//   strategy_test::FakeContext context;
//   context.now = strategy_test::marketMs(20210104, 10, 0);

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "data/startup/inner_api.h"
#include "strategy/signal/signal_context.h"
#include "tavrin/data_api.h"
#include "tavrin/time_util.h"

namespace strategy_test {

// Market time of day on a date as epoch ms (the zone the framework converts in).
inline int64_t marketMs(int32_t date, int32_t hour, int32_t minute = 0, int32_t second = 0) {
    // The time of day is turned into milliseconds and added to the start of the date: 10:00 gives
    // (10 * 60 + 0) * 60 + 0 = 36000 seconds, so 36000000 ms are added.
    return Tavrin::TimeUtil::date_to_ms(std::to_string(date)) + ((hour * 60 + minute) * 60 + second) * int64_t{1000};
}

// The date and the clock are atomic and may be moved while other threads run. The markets and the
// pool are plain vectors read without the lock, so set them before those threads start.
class FakeContext : public Tavrin::SignalContext {
  public:
    std::atomic<int32_t> date{20210104};
    std::atomic<int64_t> now{0};
    std::vector<std::string> markets{"CS"};
    std::vector<std::string> pool;

    int32_t tradeDate() const override { return date.load(); }
    int64_t nowMs() const override { return now.load(); }
    std::vector<std::string> tradeMarkets() const override { return markets; }
    // The date is ignored: one pool stands for every trade date.
    std::vector<std::string> symbolPool(int32_t) const override { return pool; }
    std::vector<std::string> symbolPoolOfMarket(const std::string& market, int32_t) const override {
        std::vector<std::string> out;
        for (const std::string& s : pool) {
            // The market is the text after the first dot, so "X.CS" belongs to "CS". Without a
            // dot, find gives npos, npos + 1 wraps to 0 and the whole symbol is compared with the
            // market.
            if (s.substr(s.find('.') + 1) == market) out.push_back(s);
        }
        return out;
    }
    void sendCustomMessage(int32_t type, const std::string& text) override {
        std::lock_guard<std::mutex> guard(mutex_);
        messages_.emplace_back(type, text);
    }
    void exitStrategy(int32_t code) override {
        std::lock_guard<std::mutex> guard(mutex_);
        exits_.push_back(code);
    }
    void onNewBar(const algo::KBar& bar) override {
        std::lock_guard<std::mutex> guard(mutex_);
        bars_.push_back(bar);
    }

    std::vector<std::pair<int32_t, std::string>> messages() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return messages_;
    }
    std::vector<int32_t> exits() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return exits_;
    }
    std::vector<algo::KBar> bars() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return bars_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<int32_t, std::string>> messages_;
    std::vector<int32_t> exits_;
    std::vector<algo::KBar> bars_;
};

// The bar module's face: what was stored, and the by-count reads asked for.
class RecordingBars : public Tavrin::KBarApi, public Tavrin::InnerKbarApi {
  public:
    // The arguments of one single-bar save_data call, with the bar copied so that the record
    // doesn't depend on the caller's object.
    struct Saved {
        std::string table;
        uint32_t kind;
        uint32_t count;
        algo::KBar bar;
    };
    // One by-count read. The single-symbol and the multi-symbol call share this form, the former
    // as a list of one symbol.
    struct CountRead {
        int64_t endMs;
        int32_t number;
        std::vector<std::string> symbols;
        std::string timespan;
    };

    // Reads by date range give an empty map and leave no record; only the by-count reads appear in
    // reads().
    Tavrin::FrameMap get_bar(int, int, const std::string&, const std::string&, const Tavrin::BarOptions&) override {
        return {};
    }
    Tavrin::FrameMap get_bars(int, int, const std::vector<std::string>&, const std::string&,
                              const Tavrin::BarOptions&) override {
        return {};
    }
    Tavrin::FrameMap get_bar_by_count(const int64_t& end, const int& number, const std::string& symbol,
                                      const std::string& timespan, const Tavrin::BarOptions&) override {
        return record({end, number, {symbol}, timespan});
    }
    Tavrin::FrameMap get_bars_by_count(const int64_t& end, const int& number, const std::vector<std::string>& symbols,
                                       const std::string& timespan, const Tavrin::BarOptions&) override {
        return record({end, number, symbols, timespan});
    }
    void register_spi(const Tavrin::RegistBarParam&, std::shared_ptr<Tavrin::KBarSpi>) override {}

    int save_data(std::string table, uint32_t kind, uint32_t count, const algo::KBar& bar) override {
        std::lock_guard<std::mutex> guard(mutex_);
        saved_.push_back({std::move(table), kind, count, bar});
        return 0;
    }
    // A bar group is accepted with 0 but not recorded, so saved() shows single bars only.
    int save_data(std::string, uint32_t, uint32_t, const algo::KBarGroup&) override { return 0; }
    std::shared_ptr<tsb::TableHelper> get_kbar_helper(const std::string&, int) override { return nullptr; }

    std::vector<Saved> saved() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return saved_;
    }
    std::vector<CountRead> reads() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return reads_;
    }

  private:
    // Both by-count reads end here. The map returned has one entry, "read", with a null frame: a
    // caller that tests for emptiness sees an answer, while one that dereferences the frame needs
    // a different double.
    Tavrin::FrameMap record(CountRead read) {
        std::lock_guard<std::mutex> guard(mutex_);
        reads_.push_back(std::move(read));
        return Tavrin::FrameMap{{"read", nullptr}};
    }

    mutable std::mutex mutex_;
    std::vector<Saved> saved_;
    std::vector<CountRead> reads_;
};

// A calendar of trading days per market, the sessions 09:30-15:00, downloads recorded.
class FakeDataApi : public Tavrin::DataApi, public Tavrin::InnerDataApi {
  public:
    struct Download {
        std::string table;
        int start;
        int end;
        std::vector<std::string> symbols;
    };

    // Days are yyyymmdd numbers per market, and the set's ascending order is what the search in
    // get_prev_trade_dates relies on. Only that method and is_trade_date consult the calendar, so
    // changing it leaves the other date queries as they are. It is read without a lock.
    std::map<std::string, std::set<int>> tradingDays;
    // Session times are seconds from midnight, 34200 for the open and 54000 for the close, and are
    // returned for whatever market is asked.
    int64_t openSec = 9 * 3600 + 30 * 60;
    int64_t closeSec = 15 * 3600;
    std::shared_ptr<RecordingBars> bars = std::make_shared<RecordingBars>();

    FakeDataApi() {
        // Code under test reaches the recorder through kbar and the test through bars. The link is
        // made once, here, so pointing bars at another object later does not redirect kbar.
        kbar = bars;
        // 20201231, then the New Year holiday, then 20210104 to 20210108; CF the same days.
        for (const std::string market : {"CS", "CF"}) {
            tradingDays[market] = {20201228, 20201229, 20201230, 20201231, 20210104,
                                   20210105, 20210106, 20210107, 20210108};
        }
    }

    std::vector<Download> downloads() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return downloads_;
    }

    int login(const std::string&, const std::string&, const std::string&,
              const std::map<std::string, std::string>&) override {
        return 0;
    }
    // Gives the count trading days strictly before the date, oldest first, or nothing when the
    // calendar holds fewer. For 20210104 and a count of 2 the answer is 20201230, 20201231; a
    // count of 5 finds only four earlier days and gives an empty list, as does an unknown market.
    std::vector<int> get_prev_trade_dates(int date, int count, const std::string& market, const std::string&,
                                          int) override {
        std::vector<int> out;
        const auto days = tradingDays.find(market);
        if (days == tradingDays.end()) return out;
        // lower_bound finds the first day not before the date, and stepping back before reading
        // excludes the date itself. A holiday such as 20210102 therefore gives the same days as
        // 20210104, and a date past the last day starts from that last day.
        for (auto it = days->second.lower_bound(date); it != days->second.begin() && count > 0; --count) {
            --it;
            out.insert(out.begin(), *it);
        }
        // A count still above zero means the calendar's beginning was reached too early, so the
        // partial list is dropped.
        return count > 0 ? std::vector<int>() : out;
    }
    std::vector<int> get_next_trade_dates(int, int, const std::string&, const std::string&, int) override { return {}; }
    int get_prev_trade_date(int, const std::string&) override { return 0; }
    int get_next_trade_date(int, const std::string&) override { return 0; }
    int get_nearest_trade_date(int, const std::string&, bool) override { return 0; }
    std::vector<int> get_trade_dates(int, int, const std::string&, const std::string&, int) override { return {}; }
    int get_trade_dates_interval(int, int, const std::string&) override { return 0; }
    std::vector<std::string> get_nearest_report(int, const std::string&) override { return {}; }
    bool is_trade_date(int date, const std::string& market) override {
        const auto days = tradingDays.find(market);
        return days != tradingDays.end() && days->second.count(date) != 0;
    }
    bool is_trade_now(int64_t, const std::string&) override { return false; }
    bool get_seconds_to_next_start_time(int64_t, const std::string&) override { return false; }
    bool get_seconds_to_next_close_time(int64_t, const std::string&) override { return false; }
    int64_t get_market_close_time(const std::vector<std::string>&) override { return closeSec; }
    int64_t get_market_close_time(const std::string&) override { return closeSec; }
    int64_t get_market_open_time(const std::vector<std::string>&) override { return openSec; }
    int64_t get_market_open_time(const std::string&) override { return openSec; }
    int get_trade_date_by_market(int64_t, const std::string&) override { return 0; }
    // Only the symbol and market are filled in, "X.CS" giving market "CS". A symbol without a dot
    // gets a default-built record, whose symbol is not set; this is the way to act out an unknown
    // symbol.
    Tavrin::RefData get_ref_data(const std::string& symbol) override {
        Tavrin::RefData ref;
        const size_t dot = symbol.find('.');
        if (dot == std::string::npos) return ref;
        ref.symbol = symbol;
        ref.market = symbol.substr(dot + 1);
        return ref;
    }
    std::vector<Tavrin::RefData> get_ref_data_by_market(const std::string&) override { return {}; }
    // Every symbol passes as listed, not suspended and not ST, on all dates.
    bool is_suspend(const std::string&, int) override { return false; }
    bool is_ST(const std::string&, int) override { return false; }
    bool is_listed(const std::string&, int) override { return true; }
    std::vector<std::string> get_symbols_by_set(const std::string&, int, bool) override { return {}; }
    std::string get_continuous_symbol(const std::string&, int) override { return {}; }
    std::vector<std::string> get_appointed_symbols(const std::string&, int) override { return {}; }
    std::unordered_map<std::string, std::string> get_symbols_on_set(const std::vector<std::string>&,
                                                                    const std::string&, int) override {
        return {};
    }
    int64_t get_open_time_offset(int, const std::vector<std::string>&, int64_t) override { return 0; }

    std::map<int64_t, int32_t> get_bar_time_slots(int, int, const std::vector<Tavrin::RefData>&, int) override {
        return {};
    }
    BarTimeSlots get_bar_time_slots(int, int, const Tavrin::RefData&, int) override { return {}; }
    void adjust_frame_by_ex_factor(int, int, const std::shared_ptr<Tavrin::FactorDataFrame>&, int) override {}
    void adjust_bars_by_ex_factor(const Tavrin::FrameMap&, int) override {}
    int load_basic_data(bool) override { return 0; }
    // Nothing is fetched: the request is noted and reported as a success, and the calendar and
    // basic data stay unchanged.
    int download_data(const std::string& table, int start, int end, const std::vector<std::string>& symbols) override {
        std::lock_guard<std::mutex> guard(mutex_);
        downloads_.push_back({table, start, end, symbols});
        return 0;
    }
    // The reference points into this object, so it must not outlive the double. The record stays
    // default-built, since load_basic_data fills nothing.
    const algo::DataBase& get_basic_data() override { return basic_; }
    std::vector<int32_t> get_match_dates(int, int, const std::string&, const std::string&, int) override { return {}; }

  private:
    // Guards the download list alone; the public fields above are outside it.
    mutable std::mutex mutex_;
    std::vector<Download> downloads_;
    algo::DataBase basic_;
};

}  // namespace strategy_test
