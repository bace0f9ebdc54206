/*
 * Compares the member names of a configuration document with the built-in key table and writes one
 * warning for each name that is not listed in its section. The walk starts at the top level and
 * can go on into the strategy section, its bars and its two run-mode objects, and each object is
 * checked against its own section of the table. For an unlisted name, the section's keys are
 * ranked by edit distance and a near one is added as a suggestion. The lines are returned in walk
 * order, and printing them is left to the caller.
 */
#include "common/config_keys.h"

#include <algorithm>

#include "api/logger_setup.h"
#include "common/json_read.h"

namespace Tavrin::config {

namespace {

// The largest distance that still gives a suggestion, and also the length difference beyond which
// nearestKnownKey skips a key unmeasured.
constexpr size_t kSuggestionEdits = 2;

// Counted in bytes and without the three dots, so a cut name shows as 67 bytes.
constexpr size_t kShownNameLength = 64;

bool inSection(const KnownKey& key, const std::string& section) { return section == key.section; }

// A name as a warning shows it: a long one cut, so one stray key does not flood the console.
std::string shown(const std::string& name) {
    return name.size() <= kShownNameLength ? name : name.substr(0, kShownNameLength) + "...";
}

// Both section and name must match: a key listed in one section is still unknown in another.
bool isKnown(const std::string& section, const std::string& name) {
    const std::vector<KnownKey>& keys = knownKeys();
    return std::any_of(keys.begin(), keys.end(),
                       [&](const KnownKey& key) { return inSection(key, section) && name == key.name; });
}

// An empty prefix means the top level and adds no dot; "initialize.bars[1]" with "cout" gives
// "initialize.bars[1].cout".
std::string joinPath(const std::string& prefix, const std::string& name) {
    return prefix.empty() ? name : prefix + "." + name;
}

// `section` names the table's section, `shownPath` the path of this very object in messages.
void checkObject(const Json::Value& object, const std::string& section, const std::string& shownPath,
                 std::vector<std::string>& out) {
    // getMemberNames accepts only an object or null, so other kinds must leave here.
    if (!object.isObject()) return;
    for (const std::string& name : object.getMemberNames()) {
        if (isKnown(section, name)) continue;
        std::string line =
            "warning: configuration key \"" + joinPath(shownPath, shown(name)) + "\" is not known and is ignored";
        // The search gets the uncut name; only the displayed one is shortened.
        const std::string nearest = nearestKnownKey(section, name);
        if (!nearest.empty()) line += "; did you mean \"" + joinPath(shownPath, nearest) + "\"?";
        out.push_back(std::move(line));
    }
}

}  // namespace

const std::vector<KnownKey>& knownKeys() {
    // Built on the first call, which the language makes thread-safe, and never changed, so the
    // returned reference stays valid.
    static const std::vector<KnownKey> keys(std::begin(kKnownKeys), std::end(kKnownKeys));
    return keys;
}

std::string keyPath(const KnownKey& key) { return joinPath(key.section, key.name); }

// For "mdoe" against "mode", the swap test matches at i = 3, j = 3 and takes before[1] + 1 = 0 +
// 1, so the result is 1 where substitutions alone would give 2.
size_t editDistance(std::string_view a, std::string_view b) {
    // Three rows of the optimal-string-alignment table: two back for a swap of neighbours.
    std::vector<size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
    // Row 0: an empty text needs j insertions to become the first j characters of b.
    for (size_t j = 0; j <= b.size(); ++j) previous[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
            // The guards keep the indices in range, and `before` holds row i - 2 only from i = 2
            // on.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                current[j] = std::min(current[j], before[j - 2] + 1);
            }
        }
        // The two swaps rotate the rows: `before` gets row i - 1, `previous` row i, and `current`
        // a spent row to overwrite. The last finished row is therefore in `previous`.
        before.swap(previous);
        previous.swap(current);
    }
    return previous[b.size()];
}

std::string nearestKnownKey(const std::string& section, const std::string& name) {
    std::string nearest;
    // Starting one above the limit lets the strict comparison below enforce the limit and also
    // keep the first key on a tie.
    size_t best = kSuggestionEdits + 1;
    for (const KnownKey& key : knownKeys()) {
        if (!inSection(key, section)) continue;
        // Lengths apart by more than two edits cannot come nearer: a long name costs nothing.
        const size_t length = std::char_traits<char>::length(key.name);
        // Written with additions because a size_t subtraction would wrap below zero.
        if (name.size() > length + kSuggestionEdits || length > name.size() + kSuggestionEdits) continue;
        const size_t edits = editDistance(name, key.name);
        if (edits < best) {
            best = edits;
            nearest = key.name;
        }
    }
    return nearest;
}

std::vector<std::string> unknownKeyWarnings(const Json::Value& root, bool strategySection) {
    std::vector<std::string> out;
    checkObject(root, "", "", out);
    if (!strategySection || !root.isObject()) return out;
    const std::optional<Section<"initialize">> initialize = findSection<"initialize">(Top(root));
    if (!initialize || !initialize->json().isObject()) return out;
    checkObject(initialize->json(), "initialize", "initialize", out);
    if (const Json::Value* bars = findMember(*initialize, "initialize.bars"); bars != nullptr && bars->isArray()) {
        for (Json::ArrayIndex i = 0; i < bars->size(); ++i) {
            // The look-up uses the table's "[]" section, while the message carries the index of
            // the actual bar.
            checkObject((*bars)[i], "initialize.bars[]", "initialize.bars[" + std::to_string(i) + "]", out);
        }
    }
    using InitializeKey = KeyOf<"initialize">;
    for (const InitializeKey key : {InitializeKey("initialize.backtest"), InitializeKey("initialize.realtime")}) {
        const std::string section = std::string("initialize.") + key.name();
        if (const Json::Value* object = findMember(*initialize, key)) {
            checkObject(*object, section, section, out);
        }
    }
    return out;
}

std::string logLevelWarning(const std::string& configured) {
    if (is_log_level_text(configured)) return "";
    return "warning: loglevel \"" + shown(configured) + "\" is not a level (one of " + log_level_names() +
           "); debug is used";
}

}  // namespace Tavrin::config
