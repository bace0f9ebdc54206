#pragma once
// The strategy state of one resource: its strategy containers, the strategy instances with
// their descriptions, and which strategies belong to which user and which account.
//
//   keeper.initContainer(1);                       // "et_container_0"
//   if (int32_t eno = keeper.initStrategy(info)) ...   // into the least loaded container
//   keeper.addStrategyInfo(userId, info);
//   keeper.associateStrategyWithAccount(info);     // info's user + "-" + each market
//
// One read/write lock guards every table; it is never held while a strategy is built, an event
// is sent or another locked operation runs (it is not re-entrant). Results are copies. The
// containers live as long as the process; the strategies belong to their containers. Once a
// strategy is listed the keeper touches it only on its container's delivery channel.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/base/res_interface.h"
#include "framework/base/rz_rw_lock.h"
#include "protocol/strategy_conf.h"
#include "protocol/strategy_state.h"

namespace algo {

class IStrategyContainer;

class StrategyKeeper : public ResInterface {
  public:
    static constexpr int32_t kDefaultContainerCount = 3;
    static constexpr int32_t kMaxContainerCount = 64;

    explicit StrategyKeeper(const std::string& resName);
    ~StrategyKeeper() override;

    // ---- containers ----
    // count 0 makes 3; others are clamped to 1..64. Ids "et_container_0" on.
    void initContainer(int32_t count);
    // The container with the fewest strategies, the earlier one on a tie; null with none.
    IStrategyContainer* getIdleContainer() const;
    std::vector<IStrategyContainer*> getContainers() const;

    // ---- instances ----
    // Builds the strategy in the least loaded container and starts or stops it as autoStart
    // says; 311 with no container or an id already in use, else the factory's code.
    virtual int32_t initStrategy(const StrategyInfo& info);
    void addStrategyInfo(const std::string& userId, const StrategyInfo& info);
    virtual void updateStrategyInfo(const std::string& userId, const StrategyInfo& info);
    // 300 for an unknown id, out untouched.
    int32_t getStrategyInfo(const std::string& strategyId, StrategyInfo& out) const;
    // True and the kept strategy's user; false for an unknown id, userId untouched.
    bool getStrategyUserId(const std::string& strategyId, std::string& userId) const;
    // The user's infos in ascending id order; an empty templateId matches all.
    std::vector<StrategyInfo> getStrategyInfoByUserId(const std::string& userId, const std::string& templateId) const;
    // Whether the id names a kept instance or a strategy listed in a container.
    bool isStrategyIdInUse(const std::string& strategyId) const;

    // ---- accounts ----
    virtual void associateStrategyWithAccount(const StrategyInfo& info);
    // Copies the account's strategy ids into out; out untouched when it has none.
    virtual void getStrategyIdsByAccountId(const std::string& accountId, std::set<std::string>& out);
    void getStrategyIdsByAccount(const std::string& accountId, std::set<std::string>& out) {
        getStrategyIdsByAccountId(accountId, out);
    }
    void clearAccountStrategy(const std::string& accountId);
    // Run mode 3: canReset false while one of the account's strategies is not terminated; other
    // modes: each living strategy is sent 609 (forced) and canReset is true.
    void getStrategyStatusbyAccountId(const std::string& accountId, StrategyStatus& status);
    // 614 to every listed strategy.
    void doDailySettlement();

    // ---- templates (per user; analyzer key user + ":" + name) ----
    static constexpr const char* kBuiltInOwner = "algo_admin";
    // 111 when userId is not the info's user; else out gets a new "ST" id and the clock's times.
    int32_t addStrategyTemplate(const std::string& userId, const StrategyInfo& in, StrategyInfo& out);
    // 111, 302 for an unknown template id; else replaced whole.
    int32_t amendStrategyTemplate(const std::string& userId, const StrategyInfo& info);
    std::vector<StrategyInfo> getStrategyTemplateByUserId(const std::string& userId) const;
    // 329 for a built-in name, 328 for a name the user has; out carries the clock's times.
    int32_t addAnalyzerTemplate(const std::string& userId, const AnalyzerTemplate& in, AnalyzerTemplate& out);
    // 301 when absent and not createIfAbsent.
    int32_t amendAnalyzerTemplate(const std::string& userId, const AnalyzerTemplate& analyzer, bool createIfAbsent);
    // 330 while one of the user's strategy templates lists it; 0 also for an unknown name.
    int32_t delAnalyzerTemplate(const std::string& userId, const std::string& name);
    std::vector<AnalyzerTemplate> getAnalyzerTemplateByUserId(const std::string& userId, bool withBuiltIn) const;

  protected:
    mutable kiv::RZ_RWLock _lock;

  private:
    int64_t clockNow() const;
    void applyAutoStart(IStrategyContainer* container, const StrategyStaticConf& conf);

    std::unordered_map<std::string, StrategyInfo> _mStrategyTemplates;
    std::unordered_map<std::string, std::set<std::string>> _mUser2StrategyTemplateIds;
    std::unordered_map<std::string, StrategyInfo> _mStrategyInfos;
    std::unordered_map<std::string, std::set<std::string>> _mUser2StrategyIds;
    std::unordered_map<std::string, AnalyzerTemplate> _mAnalyzerTemplates;
    std::unordered_map<std::string, std::set<std::string>> _mUser2AnalyzerTemplateIds;
    std::set<std::string> _sInternalAnalyzerNames;
    std::unordered_map<std::string, std::set<std::string>> _mAnalyzer2StrategyTemplateIds;
    std::map<std::string, std::set<std::string>> _mAccount2StrategyIds;
    std::vector<IStrategyContainer*> _vContainers;
    int32_t _containerCount = kDefaultContainerCount;
};

}  // namespace algo
