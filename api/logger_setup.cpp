/*
 * Maps level names to numbers from a single table and hands logger set-up on to the framework. The
 * table serves lookup, validation and listing, so a new level needs one new row.
 */
#include "api/logger_setup.h"

#include <cctype>
#include <string_view>

#include "framework/log/remote_time_logger.h"

namespace Tavrin {
namespace {

struct LevelName {
    std::string_view name;
    int level;
};

// The row order is also the order in which log_level_names lists the names.
constexpr LevelName kLevelNames[] = {{"debug", 5}, {"info", 4}, {"warn", 3}, {"error", 2}, {"none", 1}};
constexpr int kDefaultLevel = 5;

}  // namespace

int log_level_from_name(const std::string& name) {
    for (const LevelName& entry : kLevelNames) {
        if (entry.name == name) return entry.level;
    }
    return kDefaultLevel;
}

bool is_log_level_text(const std::string& text) {
    std::string lower = text;
    // The cast to unsigned char is needed because std::tolower is undefined for negative char
    // values.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const LevelName& entry : kLevelNames) {
        if (entry.name == lower) return true;
    }
    return false;
}

std::string log_level_names() {
    std::string names;
    for (const LevelName& entry : kLevelNames) {
        // The text is empty only before the first name, which keeps separators strictly between
        // names.
        if (!names.empty()) names += ", ";
        names += entry.name;
    }
    return names;
}

void setup_category_loggers(const std::string& application, const std::string& server,
                            const std::string& path) {
    kiv::RemoteTimeLogger::getInstance()->setLogInfo(application, server, path);
}

// The framework carries the same rule for its own set-up when no higher layer is plugged in;
// one implementation serves both.
void set_logger_level(const std::string& logger_name, const std::string& level) {
    kiv::setLoggerLevelByText(logger_name, level);
}

}  // namespace Tavrin
