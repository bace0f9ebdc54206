/*
 * Drives the simulated adaptor by direct calls and judges it from two sides. The recorder keeps
 * the reports that tests compare, while the checker is told of each request before it is sent and
 * gives its verdict at the end. A test picks the run mode, makes an adaptor, sends requests
 * through the helpers and closes with expectContractKept.
 */
#pragma once
// The live-quote adaptor's fixture on top of the matching fixture: the adaptor made by class
// name and bound to "res-global" without subscribing, the run mode set per test and put back.

#include "engine/matching/sim_down_stream_adaptor.h"
#include "api/eno_registry.h"
#include "engine/res/global_config.h"
#include "matching_test_util.h"

namespace matching_test {

class SimAdaptorTest : public MatchingTest {
  protected:
    // The mode is saved here, so a derived SetUp must call this one before setMode; otherwise
    // TearDown would put the test's own mode back.
    void SetUp() override {
        MatchingTest::SetUp();
        algo::DataBase db = basedata_fixture::makeDataBase();
        db.refDatas = refDatas();
        // Adds an instrument with lot size 0 to the shared reference data, for cases that divide
        // by or round to the lot.
        db.refDatas.push_back(basedata_fixture::instrument("ZEROLOT.CS", "CS", "SSE", 19910101, 0));
        db.refDatas.back().lotSize = 0;
        engine_fixture::loadFixture(db);
        savedMode_ = algo::GlobalConfig::getInstance()->runMode.load();
    }
    void TearDown() override { algo::GlobalConfig::getInstance()->setRunMode(savedMode_); }

    static void setMode(int32_t mode) { algo::GlobalConfig::getInstance()->setRunMode(mode); }

    std::unique_ptr<algo::SimDownStreamAdaptor> makeSim() {
        auto* made = kiv::ObjectFactoryMgr<algo::IDownStreamAdaptor>::getInstance()->createObject("SimDownStreamAdaptor");
        std::unique_ptr<algo::SimDownStreamAdaptor> adaptor(dynamic_cast<algo::SimDownStreamAdaptor*>(made));
        EXPECT_TRUE(adaptor);
        adaptor->resName = kRes;
        adaptor->registerListener(&recorder);
        adaptor->registerListener(&checker);
        return adaptor;
    }

    // The checker hears first because reports can arrive inside newOrder itself; tests read last()
    // right after this returns.
    void enter(algo::SimDownStreamAdaptor& adaptor, const algo::OrderWrapperPtr& order) {
        checker.expect(order_test::ContractChecker::kNew, order);
        adaptor.newOrder(order);
    }
    void cancel(algo::SimDownStreamAdaptor& adaptor, const algo::OrderWrapperPtr& order) {
        checker.expect(order_test::ContractChecker::kCancel, order);
        adaptor.cancelOrder(order);
    }
    void amend(algo::SimDownStreamAdaptor& adaptor, const algo::OrderWrapperPtr& order, double price, double qty) {
        checker.expect(order_test::ContractChecker::kAmend, order);
        adaptor.amendOrder(order, price, qty);
    }

    // Waits before reading the violations, and each one becomes a separate non-fatal failure.
    void expectContractKept() {
        EXPECT_TRUE(checker.waitAnswered());
        for (const auto& v : checker.violations()) ADD_FAILURE() << v;
    }

    // Needs at least one report since the last clear.
    const Report& last() const { return recorder.reports.back(); }

  private:
    int32_t savedMode_ = 0;
};

inline std::string text(int32_t code) { return Tavrin::eno_message(code); }

// An order of the before-open book: created at 08:00 of D1.
inline algo::OrderWrapperPtr beforeOpen(const std::string& id, int32_t side, int32_t type, int32_t tif, double qty,
                                        double price) {
    return order(id, side, type, tif, qty, price, "600000.CS", algo::PE_OPEN, engine_fixture::at(D1, 8));
}

}  // namespace matching_test
