// A configuration reader built by ctest, not linked: with TAVRIN_LISTED it reads keys the table
// lists in the sections they belong to and compiles (ConfigKeys.AListedKeyBuilds); without, it
// reads a misspelt key and the compiler refuses it (ConfigKeys.AnUnlistedKeyDoesNotBuild); with
// TAVRIN_OTHER_SECTION or TAVRIN_OTHER_PARENT it looks a listed key or section up in an object
// of another section, which the compiler refuses too (ConfigKeys.AKeyOfAnotherSectionDoesNotBuild).

#include "common/json_read.h"

#if defined(TAVRIN_LISTED)
const Json::Value* readMode(const Json::Value& root) {
    const auto initialize = Tavrin::config::findSection<"initialize">(Tavrin::config::Top(root));
    return initialize ? Tavrin::config::findMember(*initialize, "initialize.mode") : nullptr;
}
#elif defined(TAVRIN_OTHER_SECTION)
const Json::Value* readMode(const Json::Value& root) {
    return Tavrin::config::findMember(Tavrin::config::Top(root), "initialize.mode");
}
#elif defined(TAVRIN_OTHER_PARENT)
bool hasBackTest(const Json::Value& root) {
    return Tavrin::config::findSection<"initialize.backtest">(Tavrin::config::Top(root)).has_value();
}
#else
const Json::Value* readMode(const Json::Value& initialize) {
    return Tavrin::config::findMember(Tavrin::config::Section<"initialize">(initialize), "initialize.mdoe");
}
#endif
