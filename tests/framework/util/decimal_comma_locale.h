#pragma once
// A test fixture that puts a decimal-comma numeric locale (de_DE) in force for each test, built
// into a temporary directory when the system has none installed; skipped where neither works.

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace kiv_test {

class DecimalCommaLocaleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) buildLocale();
        if (IsSkipped()) return;
        char printed[32];
        std::snprintf(printed, sizeof printed, "%.1f", 2.5);
        ASSERT_STREQ(printed, "2,5");  // the locale is really in force
    }
    void TearDown() override {
        std::setlocale(LC_NUMERIC, "C");
        if (dir_.empty()) return;
        unsetenv("LOCPATH");
        std::filesystem::remove_all(dir_);
    }

  private:
    void buildLocale() {
        char pattern[] = "/tmp/comma_locale_XXXXXX";
        if (!mkdtemp(pattern)) GTEST_SKIP() << "no temporary directory";
        dir_ = pattern;
        const std::string command =
            "localedef -i de_DE -f UTF-8 " + dir_ + "/de_DE.UTF-8 >/dev/null 2>&1";
        if (std::system(command.c_str()) == -1) GTEST_SKIP() << "localedef not runnable";
        setenv("LOCPATH", dir_.c_str(), 1);
        if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) GTEST_SKIP() << "no decimal-comma locale";
    }

    std::string dir_;
};

}  // namespace kiv_test
