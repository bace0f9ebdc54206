/*
 * Checks how an exception builds its text from a message and an optional code. A plain integer is
 * taken as a system error and its text is appended after " :", while a KitCode is stored without
 * touching the message. Types made by the declaring macro behave like their base and differ only
 * in what a catch can select.
 */
#include "framework/base/rz_exception.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

TEST(RZExceptionTest, MessageAndCode) {
    kiv::RZ_Exception plain("abc");
    EXPECT_STREQ(plain.what(), "abc");
    EXPECT_EQ(plain.getErrCode(), 0);

    kiv::RZ_Exception withCode("abc", ENOENT);
    EXPECT_EQ(std::string(withCode.what()), "abc :" + kiv::RZ_Exception::systemErrorText(ENOENT));
    EXPECT_EQ(withCode.getErrCode(), ENOENT);
    EXPECT_FALSE(kiv::RZ_Exception::systemErrorText(ENOENT).empty());
}

// A code of the kit's own (8 is ENOEXEC as an errno) keeps the message as it stands.
TEST(RZExceptionTest, KitCodeCarriesNoSystemText) {
    // ENOEXEC has a system text, so an unchanged message proves that the KitCode wrapper
    // suppresses the lookup.
    kiv::RZ_Exception kit("reference data not loaded", kiv::KitCode{ENOEXEC});
    EXPECT_STREQ(kit.what(), "reference data not loaded");
    EXPECT_EQ(kit.getErrCode(), ENOEXEC);
    const kiv::RZ_AutoPtrNull_Exception declared("x", kiv::KitCode{60011});
    EXPECT_STREQ(declared.what(), "x");
    EXPECT_EQ(declared.getErrCode(), 60011);
}

// The separator is still added when the lookup finds nothing, so the message ends in " :".
TEST(RZExceptionTest, UnknownSystemCodeHasNoText) {
    EXPECT_EQ(kiv::RZ_Exception::systemErrorText(987654), "");
    kiv::RZ_Exception e("abc", 987654);
    EXPECT_STREQ(e.what(), "abc :");
    EXPECT_EQ(e.getErrCode(), 987654);
}

namespace {
KIV_DECLARE_EXCEPTION(SampleArea_Exception, kiv::RZ_Exception);
KIV_DECLARE_EXCEPTION(SampleLeaf_Exception, SampleArea_Exception);
}  // namespace

TEST(RZExceptionTest, DeclaredExceptionsAddOnlyTheirType) {
    try {
        throw SampleLeaf_Exception("[Sample::op] failed");
    } catch (const kiv::RZ_Exception& e) {
        EXPECT_STREQ(e.what(), "[Sample::op] failed");
        EXPECT_EQ(e.getErrCode(), 0);
        // Caught as the root type, the object still shows its middle type, so a handler for the
        // area would also catch the leaf.
        EXPECT_NE(dynamic_cast<const SampleArea_Exception*>(&e), nullptr);
    }
    const kiv::RZ_ThreadThreadControl_Exception thread("x", EINVAL);
    EXPECT_EQ(thread.getErrCode(), EINVAL);
    // Binding the temporary to a const reference keeps it alive to the end of the test, so what()
    // stays valid.
    const std::exception& base = kiv::RZ_AutoPtrNull_Exception("y");
    EXPECT_STREQ(base.what(), "y");
}
