/*
 * Answers bar reads over loopback from bars held in memory, with scripted faults on request. The
 * RPC test servant passes each request to handle, which logs it, picks a step and lets answer
 * build the body. mutex_ guards the bars, settings, script and call log, so a test may change them
 * while the servant runs.
 */
#include "tests/support/bar/bar_servant.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "data/bar/bar_group.h"
#include "framework/codec/zel_stream.h"
#include "tests/support/bar/bar_market.h"
#include "tests/support/market/market_fixture.h"

namespace bar_test {

BarServant::BarServant() {
    kiv::test::RpcTestServant::Options options;
    options.bothForms = true;
    // The script captures this, so the object must outlive servant_; the destructor stops it
    // first.
    options.script = [this](const kiv::BasePacket& request, kiv::BasePacket& response) {
        return handle(request, response);
    };
    servant_ = std::make_unique<kiv::test::RpcTestServant>(options);
}

BarServant::~BarServant() { stop(); }

void BarServant::start() { servant_->start(); }
void BarServant::stop() { servant_->stop(); }

std::string BarServant::servantText() const { return kBarServantName + "@" + servant_->endpoint(); }

void BarServant::setBars(int32_t barType, int32_t interval, std::vector<algo::KBar> bars) {
    std::lock_guard<std::mutex> lock(mutex_);
    bars_[{barType, interval}] = std::move(bars);
}

void BarServant::setLoadMode(int32_t mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    loadMode_ = mode;
}

void BarServant::setDelayMs(int32_t ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    delayMs_ = ms;
}

void BarServant::script(std::vector<Step> steps) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces any steps still waiting instead of adding to them.
    script_.assign(steps.begin(), steps.end());
}

std::vector<BarServant::Call> BarServant::calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

// Takes no lock itself: handle calls it with mutex_ held, and locking a std::mutex twice would
// deadlock.
std::vector<char> BarServant::answer(const algo::KBarSetReq& request, const Step& step) const {
    algo::KBarList list;
    list.binType = step.loadMode;
    if (step.ret == 0) {
        std::set<int32_t> dates(request.tradeDates.begin(), request.tradeDates.end());
        if (dates.empty()) dates.insert(request.tradeDate);
        // Keyed by symbol, so a symbol asked for twice is sent once and groups leave in symbol
        // order.
        std::map<std::string, algo::KBarGroup> groups;
        for (const std::string& symbol : request.symbols) groups[symbol].key = symbol;
        static const std::vector<algo::KBar> none;
        const auto kind = bars_.find({request.barType, request.interval});
        // Both branches are lvalues of one type, so the held bars are walked without a copy; that
        // is why `none` is a named static.
        for (const algo::KBar& bar : kind == bars_.end() ? none : kind->second) {
            auto group = groups.find(bar.symbol);
            if (group == groups.end() || dates.count(bar.tradeDate) == 0) continue;
            group->second.bars.push_back(bar);
        }
        for (auto& [symbol, group] : groups) {
            if (group.bars.empty()) continue;
            if (step.loadMode == 3) {
                std::string block;
                Tavrin::compressKBarGroup(group, block);
                list.binBuf.push_back(block);
            } else {
                list.data.insert(list.data.end(), group.bars.begin(), group.bars.end());
            }
        }
        if (step.badBlock) list.binBuf.push_back("\xF0\x01not lz4");
    }
    // Wins over every other body setting of the step, including a non-zero ret.
    if (step.garbageBody) return {'\x2A', '\x01'};
    kiv::ZelOutputStream<kiv::BufferWriterVector> os;
    // Tag 0 carries the return code and tag 2 the bar list; tag 1 is the request's, read in
    // handle.
    os.write(step.ret, 0);
    os.write(list, 2);
    return os.takeBuffer();
}

kiv::test::RpcTestServant::Options::ScriptResult BarServant::handle(const kiv::BasePacket& request,
                                                                    kiv::BasePacket& response) {
    using Result = kiv::test::RpcTestServant::Options;
    const bool ours = request.servantName == kBarServantName || request.servantName == kBarHttpServantName;
    // Other calls leave before the log, so calls() holds bar reads only and they use up no step.
    if (!ours || request.funcName != "getBarsBySet") return Result::kFallThrough;
    algo::KBarSetReq req;
    kiv::ZelInputStream is(request.buffer.data(), request.buffer.size());
    is.read(req, 1, true);
    Step step;
    int32_t delay = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back({req, request.context});
        step.loadMode = loadMode_;
        if (!script_.empty()) {
            // The step replaces the defaults whole: after setLoadMode(0), a scripted Step{} still
            // answers in mode 3.
            step = script_.front();
            script_.pop_front();
        }
        delay = delayMs_;
        response.buffer = answer(req, step);
    }
    // Sleeps after the lock is released, so setters and calls() need not wait out the delay.
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    // The call itself succeeds even for a scripted failure, since step.ret travels inside the
    // body.
    response.ret = 0;
    if (step.damagedLength) {
        std::vector<char> frame = kiv::test::encodeFrame(response);
        // Byte 1 of the length weighs 65536, so a 200-byte frame announces 65736. The flip adds
        // only while that bit is clear, as it is for frames under 65536 bytes.
        frame[1] = static_cast<char>(frame[1] ^ 0x01);
        response.buffer = std::move(frame);
        return Result::kRawBytes;
    }
    return Result::kReply;
}

void holdFixtureBars(BarServant& servant) {
    std::vector<algo::KBar> minutes;
    std::vector<algo::KBar> days;
    for (const std::string& symbol : {market_fixture::kStockA, market_fixture::kStockB}) {
        const auto m = market_fixture::minuteBars(symbol);
        const auto d = dailyBars(symbol);
        minutes.insert(minutes.end(), m.begin(), m.end());
        days.insert(days.end(), d.begin(), d.end());
    }
    // Both stocks are gathered first because setBars replaces a kind's bars; one call per stock
    // would keep only the last.
    servant.setBars(2, 1, minutes);
    servant.setBars(0, 1, days);
}

}  // namespace bar_test
