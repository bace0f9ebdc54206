#include "engine/utils/custom_json.h"

#include <json/reader.h>

namespace algo {

bool parseCustomJson(const std::string& text, Json::Value& out) {
    try {
        Json::Reader reader;
        return reader.parse(text, out);
    } catch (const Json::Exception&) {
        // The reader's nesting limit ("Exceeded stackLimit in readValue()") is thrown, not
        // returned; for the caller it is one more text that does not parse.
        return false;
    }
}

}  // namespace algo
