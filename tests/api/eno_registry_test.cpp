/*
 * Checks a table of message texts looked up by code and language, where the language is either
 * passed in or taken from a process-wide setting. A lookup always yields a text, with separate
 * wordings for an unknown code and for a known code lacking that language.
 */
#include "api/eno_registry.h"

#include <gtest/gtest.h>

namespace {

// The registry and the current language are process-wide: every case uses codes of its own
// and puts the language back.
class EnoRegistryTest : public ::testing::Test {
protected:
    void TearDown() override { Tavrin::set_eno_language(Tavrin::ENO_LANG_ENGLISH); }
};

TEST_F(EnoRegistryTest, UnregisteredCodesGiveUndefTextsWithTheCode) {
    EXPECT_EQ(Tavrin::eno_message(424242), "undef eno!eno=424242");
    EXPECT_EQ(Tavrin::eno_message(-424242, Tavrin::ENO_LANG_CHINESE), "undef eno!eno=-424242");

    Tavrin::register_eno_message(424243, Tavrin::ENO_LANG_ENGLISH, "only english");
    EXPECT_EQ(Tavrin::eno_message(424243, Tavrin::ENO_LANG_CHINESE), "undef eno with lang!eno=424243");
    Tavrin::set_eno_language(Tavrin::ENO_LANG_CHINESE);
    EXPECT_EQ(Tavrin::eno_message(424243), "undef eno with lang!eno=424243");  // no fallback
}

TEST_F(EnoRegistryTest, LastRegistrationWinsAndLanguageSelectsTheText) {
    // Registering the same code and language again also returns true and replaces the text.
    EXPECT_TRUE(Tavrin::register_eno_message(424250, Tavrin::ENO_LANG_ENGLISH, "first text"));
    EXPECT_TRUE(Tavrin::register_eno_message(424250, Tavrin::ENO_LANG_ENGLISH, "second text"));
    Tavrin::register_eno_message(424250, Tavrin::ENO_LANG_CHINESE, "\xe5\x8f\x82\xe6\x95\xb0");
    // The sign is part of the code, so this entry must leave 424250 untouched.
    Tavrin::register_eno_message(-424250, Tavrin::ENO_LANG_ENGLISH, "negative code");

    EXPECT_EQ(Tavrin::eno_message(424250), "second text");
    EXPECT_EQ(Tavrin::eno_message(-424250), "negative code");
    Tavrin::set_eno_language(Tavrin::ENO_LANG_CHINESE);
    EXPECT_EQ(Tavrin::eno_message(424250), "\xe5\x8f\x82\xe6\x95\xb0");
    // A language passed in outranks the current one, which is still Chinese here.
    EXPECT_EQ(Tavrin::eno_message(424250, Tavrin::ENO_LANG_ENGLISH), "second text");
}

}  // namespace
