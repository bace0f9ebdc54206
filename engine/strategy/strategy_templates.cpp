// The strategy keeper's strategy and analyzer templates, kept per user.

#include "common/eno_codes.h"
#include "engine/base/engine_env.h"
#include "engine/res/clock.h"
#include "engine/res/id_gen_ex.h"
#include "engine/res/res_manager.h"
#include "engine/strategy/strategy_keeper.h"
#include "framework/log/rz_log.h"

namespace algo {
namespace {

// Keeps strategy and analyzer templates in maps guarded by one reader-writer lock, beside index
// sets that lead from a user to strategy ids, from a user to analyzer names, and from an analyzer
// to the strategies naming it. The add methods write a record and its index entries under the same
// write lock; the getters walk a user's index under the read lock and copy the records out.
// Analyzer records and the usage index share the key built here, such as "u1:macd" for user u1.
// Adding and amending strategies maintains that usage index, and delAnalyzerTemplate consults it
// before removing anything.
std::string analyzerKey(const std::string& userId, const std::string& name) { return userId + ":" + name; }

}  // namespace

int64_t StrategyKeeper::clockNow() const { return ResManager::getInstance()->getClock(getResName())->now(); }

int32_t StrategyKeeper::addStrategyTemplate(const std::string& userId, const StrategyInfo& in, StrategyInfo& out) {
    if (userId != in.staticConf.userId) return Tavrin::ENO_ACCOUNT_USERID_NOTMATCH;
    StrategyInfo made = in;
    // An id the caller put in the input is replaced, and the static and dynamic parts must carry
    // the same new one.
    made.staticConf.id = IdGenEx::getInstance()->nextStrategyTemplateId();
    made.dynamicRun.id = made.staticConf.id;
    // The clock is read once so that the four stamps of a new template are equal.
    const int64_t now = clockNow();
    made.staticConf.updateTime = now;
    made.staticConf.createTime = now;
    made.dynamicParam.updateTime = now;
    made.dynamicRun.updateTime = now;
    {
        kiv::RZ_RWLock::WLock guard(_lock);
        const std::string& id = made.staticConf.id;
        _mStrategyTemplates[id] = made;
        _mUser2StrategyTemplateIds[userId].insert(id);
        for (const std::string& name : made.staticConf.analyzerNames) {
            _mAnalyzer2StrategyTemplateIds[analyzerKey(userId, name)].insert(id);
        }
    }
    // The maps hold their own copies by now, and id, a reference into made, has gone out of scope,
    // so made can be moved from.
    out = std::move(made);
    return Tavrin::ENO_SUCC;
}

int32_t StrategyKeeper::amendStrategyTemplate(const std::string& userId, const StrategyInfo& info) {
    if (userId != info.staticConf.userId) return Tavrin::ENO_ACCOUNT_USERID_NOTMATCH;
    const std::string& id = info.staticConf.id;
    kiv::RZ_RWLock::WLock guard(_lock);
    const auto found = _mStrategyTemplates.find(id);
    if (found == _mStrategyTemplates.end()) return Tavrin::ENO_STRATEGY_TEMPLATE_NOT_EXISTS;
    // A copy, because the next assignment overwrites the record whose old analyzer names are still
    // needed below.
    const StrategyInfo old = found->second;
    found->second = info;
    // Old links go before new ones are added. With old names {a, b} and new names {b, c}, the id
    // leaves a and b, then enters b and c; in the reverse order the link from b would be lost.
    for (const std::string& name : old.staticConf.analyzerNames) {
        _mAnalyzer2StrategyTemplateIds[analyzerKey(userId, name)].erase(id);
    }
    for (const std::string& name : info.staticConf.analyzerNames) {
        _mAnalyzer2StrategyTemplateIds[analyzerKey(userId, name)].insert(id);
    }
    return Tavrin::ENO_SUCC;
}

std::vector<StrategyInfo> StrategyKeeper::getStrategyTemplateByUserId(const std::string& userId) const {
    std::vector<StrategyInfo> out;
    kiv::RZ_RWLock::RLock guard(_lock);
    // find rather than operator[], which would insert an entry for an unknown user and so change
    // the map under a mere read lock.
    const auto user = _mUser2StrategyTemplateIds.find(userId);
    if (user == _mUser2StrategyTemplateIds.end()) return out;
    for (const std::string& id : user->second) {
        const auto found = _mStrategyTemplates.find(id);
        if (found != _mStrategyTemplates.end()) out.push_back(found->second);
    }
    return out;
}

int32_t StrategyKeeper::addAnalyzerTemplate(const std::string& userId, const AnalyzerTemplate& in, AnalyzerTemplate& out) {
    const std::string& name = in.name;
    AnalyzerTemplate made = in;
    made.updateTime = clockNow();
    made.createTime = clockNow();
    kiv::RZ_RWLock::WLock guard(_lock);
    // Built-in names are refused for every user, before the user's own names are looked at.
    if (_sInternalAnalyzerNames.count(name) != 0) {
        ALGO_LOG_FAILURE("analyzer name confilct with internal analyzer!name=" << name);
        return Tavrin::ENO_STRATEGY_ANALYZER_NAME_CONFLICT;
    }
    std::set<std::string>& names = _mUser2AnalyzerTemplateIds[userId];
    if (names.count(name) != 0) {
        KIV_CLOG("error", any) << "analyzer name repeat! analyzer!name=" << name << std::endl;
        return Tavrin::ENO_STRATEGY_ANALYZER_NAME_REPEAT;
    }
    _mAnalyzerTemplates[analyzerKey(userId, name)] = made;
    names.insert(name);
    // Assigned only on success: a refused call leaves the caller's out as it was.
    out = std::move(made);
    return Tavrin::ENO_SUCC;
}

int32_t StrategyKeeper::amendAnalyzerTemplate(const std::string& userId, const AnalyzerTemplate& analyzer,
                                              bool createIfAbsent) {
    const std::string key = analyzerKey(userId, analyzer.name);
    kiv::RZ_RWLock::WLock guard(_lock);
    // With createIfAbsent the existence test is skipped, and the assignment below either inserts
    // or replaces. The template is stored as given, its time stamps included.
    if (!createIfAbsent && _mAnalyzerTemplates.count(key) == 0) return Tavrin::ENO_STRATEGY_ANALYZER_NOT_EXISTS;
    _mAnalyzerTemplates[key] = analyzer;
    return Tavrin::ENO_SUCC;
}

int32_t StrategyKeeper::delAnalyzerTemplate(const std::string& userId, const std::string& name) {
    const std::string key = analyzerKey(userId, name);
    {
        kiv::RZ_RWLock::RLock guard(_lock);
        const auto users = _mAnalyzer2StrategyTemplateIds.find(key);
        // An entry with an empty set counts as unused: amendStrategyTemplate erases ids from the
        // set but leaves the entry itself in place.
        if (users != _mAnalyzer2StrategyTemplateIds.end() && !users->second.empty()) {
            KIV_CLOG("logic", info) << "delAnalyzerTemplate|analyzer is used by strategy, userId = " << userId
                                    << "|analyzerName = " << name << std::endl;
            return Tavrin::ENO_STRATEGY_ANALYZER_IS_USING;
        }
    }
    kiv::RZ_RWLock::WLock guard(_lock);
    // Erasing an absent key does nothing, so deleting a name the user never had also returns
    // ENO_SUCC.
    _mAnalyzerTemplates.erase(key);
    _mUser2AnalyzerTemplateIds[userId].erase(name);
    _mAnalyzer2StrategyTemplateIds.erase(key);
    return Tavrin::ENO_SUCC;
}

std::vector<AnalyzerTemplate> StrategyKeeper::getAnalyzerTemplateByUserId(const std::string& userId,
                                                                          bool withBuiltIn) const {
    std::vector<AnalyzerTemplate> out;
    kiv::RZ_RWLock::RLock guard(_lock);
    if (withBuiltIn) {
        for (const std::string& name : _sInternalAnalyzerNames) {
            // Built-in templates are stored under kBuiltInOwner instead of the asking user, and
            // they come first in the result.
            const auto found = _mAnalyzerTemplates.find(analyzerKey(kBuiltInOwner, name));
            if (found != _mAnalyzerTemplates.end()) out.push_back(found->second);
        }
    }
    KIV_CLOG("logic", info) << "_mUser2AnalyzerTemplateIds size=" << _mUser2AnalyzerTemplateIds.size() << std::endl;
    const auto user = _mUser2AnalyzerTemplateIds.find(userId);
    if (user == _mUser2AnalyzerTemplateIds.end()) {
        KIV_CLOG("logic", info) << "user id analyzer not found! userid=" << userId << std::endl;
        // Not necessarily empty: built-in templates collected above are still returned to a user
        // without any of their own.
        return out;
    }
    for (const std::string& name : user->second) {
        const std::string key = analyzerKey(userId, name);
        const auto found = _mAnalyzerTemplates.find(key);
        if (found != _mAnalyzerTemplates.end()) {
            out.push_back(found->second);
        } else {
            ALGO_LOG_FAILURE("analyzer not found! analyzer analyzerkey=" << key);
        }
    }
    return out;
}

}  // namespace algo
