#pragma once
// Reading the JSON texts users give as analyzer parameters, leniently as jsoncpp's Json::Reader
// does with its default features (comments allowed and kept, a trailing text after the value
// tolerated), so that every text accepted so far is accepted the same way.
//
//   Json::Value value;
//   if (!algo::parseCustomJson(param.customJson, value)) ... // refused, value unspecified
//
// The texts come from outside: a refusal is always a false, never an exception, also for a
// nesting the reader gives up on (deeper than a thousand levels). Stateless; any thread.

#include <string>

#include <json/value.h>

namespace algo {

bool parseCustomJson(const std::string& text, Json::Value& out);

}  // namespace algo
