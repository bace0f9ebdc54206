#pragma once

// How start-up and the strategy API configure the daily category loggers.

#include <string>

namespace Tavrin {

// Exact, case-sensitive: "debug" 5, "info" 4, "warn" 3, "error" 2, "none" 1; anything else,
// the empty text among them, selects debug (5).
int log_level_from_name(const std::string& name);

// Whether a level text names one of the levels above in any case ("WARN" does, "verbose" not).
bool is_log_level_text(const std::string& text);

// The level names in the order above, joined by ", ": "debug, info, warn, error, none".
std::string log_level_names();

// Roots the daily category loggers at "<path>/<application>/<server>" (the folder is created).
void setup_category_loggers(const std::string& application, const std::string& server,
                            const std::string& path);

// Sets the level of one category logger from a level text, case-insensitively ("WARN" is 3),
// unknown texts selecting debug, and shows the level name in its line heads.
void set_logger_level(const std::string& logger_name, const std::string& level);

}  // namespace Tavrin
