/*
 * Expands the code table once into a switch that names a code and once into calls that register
 * its messages, and builds exceptions from those names. Each expansion defines the three entry
 * macros for its own use and undefines them afterwards.
 */
#include "common/eno_codes.h"

#include "api/eno_registry.h"

namespace Tavrin {

std::string error_code_to_name(int32_t code) {
    switch (code) {
#define ENO(code, NAME) \
    case code:          \
        return #NAME;
#define ENO_MSG(code, NAME, en, zh) ENO(code, NAME)
#define ENO_OWN(code, NAME, en, zh) ENO(code, NAME)
#include "common/eno_codes.def"
#undef ENO
#undef ENO_MSG
#undef ENO_OWN
        default:
            return std::string();
    }
}

int init_eno_messages() {
#define ENO(code, NAME)
#define ENO_MSG(code, NAME, en, zh)                   \
    register_eno_message(code, ENO_LANG_ENGLISH, en); \
    register_eno_message(code, ENO_LANG_CHINESE, zh);
#define ENO_OWN(code, NAME, en, zh) ENO_MSG(code, NAME, en, zh)
#include "common/eno_codes.def"
#undef ENO
#undef ENO_MSG
#undef ENO_OWN
    return 0;
}

std::logic_error enoError(int32_t code, const std::string& message) {
    // A code without a name gives empty brackets before the message.
    return std::logic_error("[" + error_code_to_name(code) + "]" + message);
}

void throwEno(int32_t code, const std::string& message) {
    throw enoError(code, message);
}

}  // namespace Tavrin
