// A configuration reader built by ctest, not linked: with TAVRIN_LISTED it reads a key the table
// lists and compiles (ConfigKeys.AListedKeyBuilds); without, it reads a misspelt key and the
// compiler refuses it (ConfigKeys.AnUnlistedKeyDoesNotBuild).

#include "common/json_read.h"

#ifdef TAVRIN_LISTED
#define TAVRIN_READ_KEY "initialize.mode"
#else
#define TAVRIN_READ_KEY "initialize.mdoe"
#endif

const Json::Value* readMode(const Json::Value& initialize) {
    return Tavrin::config::findMember(initialize, TAVRIN_READ_KEY);
}
