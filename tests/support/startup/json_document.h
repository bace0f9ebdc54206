#pragma once

// A configuration text parsed as the start-up functions take it; a parse error fails the test.

#include <gtest/gtest.h>
#include <json/reader.h>

#include <sstream>
#include <string>

namespace startup_test {

inline Json::Value document(const std::string& text) {
    Json::CharReaderBuilder builder;
    Json::Value root;
    std::string errors;
    std::istringstream in(text);
    EXPECT_TRUE(Json::parseFromStream(builder, in, &root, &errors)) << errors;
    return root;
}

}  // namespace startup_test
