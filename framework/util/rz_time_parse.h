#pragma once
// The framework's own strptime: POSIX strptime in the "C" locale with the common
// extensions, the same on every platform.

#include <ctime>

namespace kiv {

// Parses `input` by `format` into `out`. Returns the position just after the last character
// consumed, or null when the input does not match. Only the fields the format sets, or that
// are derived from them, are written; every other field keeps the caller's value, also on
// failure. Reentrant.
const char* rz_strptime(const char* input, const char* format, struct tm* out);

}  // namespace kiv
