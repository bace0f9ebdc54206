#pragma once
// The result-code vocabulary: ENO_ names and the English and Chinese messages, from
// common/eno_codes.def.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace Tavrin {

enum EnoCode : int32_t {
#define ENO(code, NAME) NAME = code,
#define ENO_MSG(code, NAME, en, zh) NAME = code,
#define ENO_OWN(code, NAME, en, zh) NAME = code,
#include "common/eno_codes.def"
#undef ENO
#undef ENO_MSG
#undef ENO_OWN
};

// The code's ENO_ name; empty for a code without one (negative store codes included).
std::string error_code_to_name(int32_t code);

// Registers every message-bearing code in English, then in Chinese; always 0. The log set-up
// calls it after switching the message language to Chinese.
int init_eno_messages();

// The exception of start-up and configuration failures: "[" + name + "]" + message.
std::logic_error enoError(int32_t code, const std::string& message);
[[noreturn]] void throwEno(int32_t code, const std::string& message);

}  // namespace Tavrin
