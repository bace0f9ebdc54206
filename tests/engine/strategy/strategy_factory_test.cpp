// The strategy factory: which descriptions become which strategy class, and that every failure
// leaves nothing behind (no strategy listed, its execution manager destroyed).

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>

#include "engine/order/down_stream_manager.h"
#include "engine/strategy/external/external_strategy.h"
#include "engine/strategy/strategy_factory.h"
#include "framework/base/rz_exception.h"
#include "strategy_test_util.h"

namespace {

using strategy_test::RecordingExecutionManager;

// Hands strategy descriptions to the factory and checks the returned pointer, the error code and
// the container's list together. SetUp installs a maker that builds CountedManager objects, and
// these two counters show how many execution managers were made and destroyed, so their difference
// is the number still alive. ThrowingRouter fails while a strategy is being registered and
// TestMovingAverage fails on request in its init, which reaches the later failure paths. The maker
// is set for the whole program, so TearDown takes it away again.
std::atomic<int> managersMade{0};
std::atomic<int> managersDestroyed{0};

class CountedManager : public RecordingExecutionManager {
  public:
    CountedManager() { ++managersMade; }
    ~CountedManager() override { ++managersDestroyed; }
};

// Says how many instructions it wants on each run; its init throws when asked to.
class TestMovingAverage : public algo::IStrategyAnalyzer {
  public:
    void init(algo::Strategy*) override {
        if (failInit) throw std::runtime_error("no window");
    }
    void analyze(algo::Strategy*, algo::ExecuteDriver&, std::vector<algo::PositionInstruction>& out) override {
        algo::PositionInstruction instruction;
        instruction.symbol = "600000.CS";
        // Each run adds one instruction, so the number that reaches the manager tells how many
        // analyzers were handed over.
        out.push_back(instruction);
    }
    // Static because the factory creates the analyzer by name, and the test has no instance to set
    // it on before init runs.
    static inline bool failInit = false;
};

class ThrowingRouter : public algo::DownStreamManager {
  public:
    using algo::DownStreamManager::DownStreamManager;
    void registerStrategy(const std::string&, const algo::StrategyStaticConf&) override {
        // The 512 has to come back to the caller of createStrategy as its error code.
        throw kiv::RZ_Exception("adaptor refused", 512);
    }
};

class StrategyFactoryTest : public strategy_test::StrategyFixture {
  protected:
    void SetUp() override {
        StrategyFixture::SetUp();
        // The counters outlive a single test, so each test starts them from 0 before installing
        // the maker.
        managersMade = 0;
        managersDestroyed = 0;
        algo::setExecutionManagerMaker([](algo::DownStreamManager*) { return new CountedManager(); });
    }
    void TearDown() override {
        algo::setExecutionManagerMaker(nullptr);
        StrategyFixture::TearDown();
    }

    algo::StrategyInfo info(int32_t type, int32_t lang, bool remote, const std::string& id = "S1") {
        algo::StrategyInfo made = strategy_books::internalInfo("u1", {"600000.CS"});
        made.staticConf.id = id;
        made.staticConf.type = type;
        made.staticConf.lang = lang;
        made.staticConf.remoteMode = remote;
        return made;
    }
};

TEST_F(StrategyFactoryTest, TypeLanguageAndRemoteModeDecideTheClassOrTheRefusal) {
    struct Case {
        bool remote;
        int32_t type;
        int32_t lang;
        int32_t eno;
        bool external;
    };
    // Types 2 and 4 need remote mode and types 1 and 3 need it off; a mismatch gives 331. The row
    // with remote on, type 3 and language 9 is wrong on both points and still gives 331, so the
    // mode is checked before the language. Type 0 gives 310, and a local type with a language
    // other than 2 gives 306.
    const Case cases[] = {
        {false, 2, 2, 331, false}, {false, 4, 2, 331, false}, {true, 1, 2, 331, false}, {true, 3, 9, 331, false},
        {true, 2, 1, 0, true},     {true, 4, 9, 0, true},     {false, 1, 2, 0, false},  {false, 3, 2, 0, false},
        {false, 0, 2, 310, false}, {false, 1, 1, 306, false}, {false, 1, 9, 306, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "remote=" << c.remote << " type=" << c.type << " lang=" << c.lang);
        // Each row needs its own id, because a container refuses an id that is already listed.
        const std::string id = "S" + std::to_string(++n);
        // Starting at -1 shows that a success really writes 0.
        int32_t eno = -1;
        algo::Strategy* strategy = algo::StrategyFactory::createStrategy(info(c.type, c.lang, c.remote, id),
                                                                          container.get(), eno);
        EXPECT_EQ(eno, c.eno);
        EXPECT_EQ(strategy != nullptr, c.eno == 0);
        EXPECT_EQ(container->getStrategyIds().count(id), c.eno == 0 ? 1u : 0u);
        if (strategy == nullptr) continue;
        EXPECT_EQ(dynamic_cast<algo::ExternalStrategy*>(strategy) != nullptr, c.external);
        EXPECT_NE(strategy->getExecutionManager(), nullptr);
    }
    // Only the created strategies got a manager, and none was left over.
    EXPECT_EQ(managersMade.load(), 4);
    EXPECT_EQ(managersDestroyed.load(), 0);
}

TEST_F(StrategyFactoryTest, TypeAndLanguageTextsAreEmptyOutsideTheirTables) {
    // Neither 0 as a type nor 9 as a language has a text, although language 9 is accepted above
    // for an external strategy.
    EXPECT_EQ(algo::toString(static_cast<algo::StrategyType>(0)), "");
    EXPECT_EQ(algo::toString(static_cast<algo::StrategyLanguage>(9)), "");
    EXPECT_EQ(algo::toString(algo::ST_MULITI_EXTERNAL), "ST_MULITI_EXTERNAL");
    EXPECT_EQ(algo::toString(algo::SL_CPLUS_INTERNAL), "SL_CPLUS_INTERNAL");
}

TEST_F(StrategyFactoryTest, FailuresLeaveNoStrategyAndNoManagerBehind) {
    int32_t eno = -1;
    // A container that refuses (the id is listed already) gives its own code.
    ASSERT_NE(algo::StrategyFactory::createStrategy(info(1, 2, false), container.get(), eno), nullptr);
    // The manager is built before the container refuses the repeated id. That makes two managers
    // made and one destroyed, with the first still belonging to the listed strategy.
    EXPECT_EQ(algo::StrategyFactory::createStrategy(info(1, 2, false), container.get(), eno), nullptr);
    EXPECT_EQ(eno, 311);
    EXPECT_EQ(container->getStrategyCount(), 1);
    EXPECT_EQ(managersMade.load(), 2);
    EXPECT_EQ(managersDestroyed.load(), 1);

    // No maker: 311 and nothing built.
    algo::setExecutionManagerMaker(nullptr);
    // S2 is not listed yet, so this 311 comes from the absent maker and not from a repeated id,
    // which has the same code.
    EXPECT_EQ(algo::StrategyFactory::createStrategy(info(1, 2, false, "S2"), container.get(), eno), nullptr);
    EXPECT_EQ(eno, 311);
    EXPECT_EQ(container->getStrategyCount(), 1);

    // No container: 311.
    EXPECT_EQ(algo::StrategyFactory::createStrategy(info(1, 2, false, "S3"), nullptr, eno), nullptr);
    EXPECT_EQ(eno, 311);
}

TEST_F(StrategyFactoryTest, AnExceptionAfterListingRemovesTheStrategyThroughItsContainer) {
    auto* router = new ThrowingRouter(res.name);
    STRATEGY_BOOKS_KEEP(router);
    algo::DownStreamManager* original = res.record->downStreamManager;
    res.record->downStreamManager = router;
    int32_t eno = -1;
    EXPECT_EQ(algo::StrategyFactory::createStrategy(info(1, 2, false), container.get(), eno), nullptr);
    // The original router goes back right after the call, so nothing that follows meets the
    // throwing one.
    res.record->downStreamManager = original;
    EXPECT_EQ(eno, 512);
    EXPECT_EQ(container->getStrategyCount(), 0);
    // Exactly one destruction: the manager went with the strategy and was not deleted a second
    // time.
    EXPECT_EQ(managersDestroyed.load(), 1);
}

TEST_F(StrategyFactoryTest, InternalAnalyzersComeFromTheFactoryByName) {
    kiv::ObjectFactoryMgr<algo::IStrategyAnalyzer>::getInstance()->registerCreator(
        "test_ma", [] { return new TestMovingAverage(); });
    algo::Strategy* strategy = add({"600000.CS"});
    algo::StrategyData& data = strategy->getStrategyData();
    EXPECT_EQ(algo::StrategyFactory::regInternalAnalyzers(nullptr, data), 323);

    struct Case {
        const char* name;
        bool failInit;
        int32_t eno;
    };
    // The two failing rows come first on purpose of the count below: an analyzer kept from either
    // of them would add a second instruction when execute runs.
    for (const Case& c : {Case{"no_such_analyzer", false, 323}, Case{"test_ma", true, 323}, Case{"test_ma", false, 0}}) {
        SCOPED_TRACE(c.name);
        algo::AnalyzerTemplate listed;
        listed.name = c.name;
        data.getInternalAnalyzers() = {listed};
        TestMovingAverage::failInit = c.failInit;
        EXPECT_EQ(algo::StrategyFactory::regInternalAnalyzers(strategy, data), c.eno);
    }
    // The switch is shared by every instance, so it is left off for whatever runs next.
    TestMovingAverage::failInit = false;
    // Only the analyzer that initialised was handed over: execute runs it into the manager.
    algo::ExecuteDriver driver;
    strategy->execute(driver);
    ASSERT_EQ(manager->instructions.size(), 1u);
    EXPECT_EQ(manager->instructions[0].symbol, "600000.CS");
}

}  // namespace
