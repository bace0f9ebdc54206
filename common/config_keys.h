#pragma once
// The keys the kit reads from a configuration document, and the warnings for the keys it does
// not: a misspelt key would otherwise change a run without a word ("local_replya" runs a remote
// back-test, "mdoe" no on_bar at all).
//
//   for (const std::string& line : config::unknownKeyWarnings(root, true)) std::cerr << line << std::endl;
//   // warning: configuration key "initialize.mdoe" is not known and is ignored; did you mean "initialize.mode"?
//
// The table (config_keys.def, as kKnownKeys in config_key.h) is the list docs/configuration.md
// documents, and the readers take their keys from it; a test compares the table with the
// document. Pure functions, any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <json/value.h>

#include "common/config_key.h"

namespace Tavrin::config {

// Every key of the table, in table order.
const std::vector<KnownKey>& knownKeys();

// "initialize.mode" for (initialize, mode); the name alone at the top level.
std::string keyPath(const KnownKey& key);

// Edits (insertions, deletions, substitutions, swaps of two neighbours) that turn one text into
// the other.
size_t editDistance(std::string_view a, std::string_view b);

// The known key of `section` nearest to `name` within two edits (the first of the table on a
// tie); empty when none is that near.
std::string nearestKnownKey(const std::string& section, const std::string& name);

// One line per member the kit does not read, top level first, then, with `strategySection`, the
// strategy section ("initialize", its bars, "backtest" and "realtime"); members of other kinds
// than objects are left to the readers. Keys are named by their path ("initialize.bars[1].cout").
std::vector<std::string> unknownKeyWarnings(const Json::Value& root, bool strategySection);

// The warning for a "loglevel" text that names no level, which means debug (a misspelt level
// would otherwise fill the disk with debug logs in silence); empty for a level in any case.
//   warning: loglevel "verbose" is not a level (one of debug, info, warn, error, none); debug is used
std::string logLevelWarning(const std::string& configured);

}  // namespace Tavrin::config
