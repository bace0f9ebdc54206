#include <cerrno>
#include <gtest/gtest.h>

#include "framework/base/rz_exception.h"

TEST(RZExceptionTest, MessageAndCode) {
    kiv::RZ_Exception plain("abc");
    EXPECT_STREQ(plain.what(), "abc");
    EXPECT_EQ(plain.getErrCode(), 0);

    kiv::RZ_Exception withCode("abc", ENOENT);
    EXPECT_EQ(std::string(withCode.what()), "abc :" + kiv::RZ_Exception::systemErrorText(ENOENT));
    EXPECT_EQ(withCode.getErrCode(), ENOENT);
    EXPECT_FALSE(kiv::RZ_Exception::systemErrorText(ENOENT).empty());
}
