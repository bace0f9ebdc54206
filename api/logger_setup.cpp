#include "api/logger_setup.h"

#include <string_view>

namespace Tavrin {
namespace {

struct LevelName {
    std::string_view name;
    int level;
};

constexpr LevelName kLevelNames[] = {{"debug", 5}, {"info", 4}, {"warn", 3}, {"error", 2}, {"none", 1}};
constexpr int kDefaultLevel = 5;

}  // namespace

int log_level_from_name(const std::string& name) {
    for (const LevelName& entry : kLevelNames) {
        if (entry.name == name) return entry.level;
    }
    return kDefaultLevel;
}

}  // namespace Tavrin
