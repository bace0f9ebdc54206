/*
 * Checks how a log line names its place in the source: the qualified function name cut from the
 * compiler's signature text, the file name without its folders, and the prefix that joins both
 * with the line. Fixed signature strings cover forms that the compiler at hand may not produce,
 * and the functions of demo::Book run the macros for real.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "framework/log/rz_log_function.h"

namespace demo {

struct Book {
    std::string_view place(int) const { return KIV_FUNCTION; }
    // Called with a double, so the compiler's text also names the template argument, which must
    // not show in the result.
    template <typename T>
    std::string_view fill(T) {
        return KIV_FUNCTION;
    }
    static std::string_view prefix() { return KIV_LOG_PREFIX; }
};

}  // namespace demo

namespace {

struct QualifiedCase {
    const char* pretty;
    const char* expected;
};

class QualifiedFunctionTest : public ::testing::TestWithParam<QualifiedCase> {};

TEST_P(QualifiedFunctionTest, CutsTheNameOutOfTheCompilersText) {
    EXPECT_EQ(kiv::log_detail::qualifiedFunction(GetParam().pretty), GetParam().expected);
}

// The forms differ in where a simple cut goes wrong: spaces and commas inside a return type's
// angle brackets, the < and > of operator names, the first () of operator()(), the space in
// operator int, and the inner () of main()::<lambda()>. Qualifiers and the [with ...] part after
// the parameters are dropped.
INSTANTIATE_TEST_SUITE_P(
    CompilerForms, QualifiedFunctionTest,
    ::testing::Values(
        QualifiedCase{"void algo::OrderBook::place(int, const std::string&)",
                      "algo::OrderBook::place"},
        QualifiedCase{"static int kiv::StatReport::trim()", "kiv::StatReport::trim"},
        QualifiedCase{"std::string_view ns::C::f(T) const [with T = int; std::string_view = "
                      "std::basic_string_view<char>]",
                      "ns::C::f"},
        QualifiedCase{"std::string_view ns::C::f(T) const [T = int]", "ns::C::f"},
        QualifiedCase{"std::map<int, std::pair<int, int> > ns::load(std::vector<int>) &&",
                      "ns::load"},
        QualifiedCase{"bool ns::Key::operator<(const ns::Key&) const", "ns::Key::operator<"},
        QualifiedCase{"bool ns::Key::operator>(const ns::Key&) const", "ns::Key::operator>"},
        QualifiedCase{"void ns::Fn::operator()()", "ns::Fn::operator()"},
        QualifiedCase{"std::ostream& kiv::operator<<(std::ostream&, const kiv::Quote&)",
                      "kiv::operator<<"},
        QualifiedCase{"ns::Value::operator int() const", "ns::Value::operator int"},
        QualifiedCase{"ns::Value::~Value()", "ns::Value::~Value"},
        QualifiedCase{"int main()", "main"},
        QualifiedCase{"main()::<lambda()>", "main()::<lambda()>"},
        QualifiedCase{"auto main()::(anonymous class)::operator()() const",
                      "main()::(anonymous class)::operator()"},
        QualifiedCase{"void {anonymous}::helper()", "{anonymous}::helper"}));

TEST(LogFunctionTest, NamesTheEnclosingFunction) {
    demo::Book book;
    EXPECT_EQ(book.place(1), "demo::Book::place");
    EXPECT_EQ(book.fill(2.5), "demo::Book::fill");
}

TEST(LogFunctionTest, PrefixHoldsFileFunctionAndLine) {
    // The number is the source line on which KIV_LOG_PREFIX is used, so moving prefix() within the
    // file changes the expected text.
    EXPECT_EQ(demo::Book::prefix(), "[log_function_test.cpp::demo::Book::prefix::16]|");
}

TEST(LogFunctionTest, FileNameIsThePartAfterTheLastSeparator) {
    EXPECT_EQ(kiv::log_detail::sourceFileName("/src/data/kbar.cpp"), "kbar.cpp");
    EXPECT_EQ(kiv::log_detail::sourceFileName("D:\\src\\kbar.cpp"), "kbar.cpp");
    EXPECT_EQ(kiv::log_detail::sourceFileName("kbar.cpp"), "kbar.cpp");
}

}  // namespace
