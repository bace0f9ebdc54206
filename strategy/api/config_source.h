#pragma once
// Where a strategy's configuration comes from when a command line names it. One value, read by
// its form:
//   "{..."       the text itself, as written (visible in the process list: a text holding a
//                token gets one warning line on standard error naming the other forms);
//   "@path"      a regular file of at most 16 MiB;
//   "-"          standard input, at most 16 MiB;
//   "env:NAME"   an environment variable;
//   a path       any other value names a regular file, read as that file; a name that is not
//                there is refused with "configuration file not found: " + the value.
// No form writes the text to a log, an exception or standard output; failures name the form
// and the path only and raise std::logic_error "[ENO_CONFIG_PARSER_ERROR]...".

#include <cstdint>
#include <istream>
#include <string>

#include "tavrin/export.h"

namespace Tavrin {

constexpr uint64_t kMaxConfigBytes = 16u << 20;

// `in` stands for standard input (tests hand in a stream). Exported for the console program,
// which links the shared library and must not carry a second copy of the error registry.
TAVRIN_API std::string resolveConfigValue(const std::string& value, std::istream& in);
TAVRIN_API std::string resolveConfigValue(const std::string& value);

// True when the value is written inline (its first non-blank character is "{").
bool isInlineConfig(const std::string& value);

}  // namespace Tavrin
