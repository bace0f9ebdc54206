// Properties every generated struct must have, checked for each struct the generator's manifest
// lists, on random values built from the manifest alone.

#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "framework/codec/struct_fields.h"
#include "framework/codec/zel_exception.h"
#include "protocol/strategy_state.h"
#include "protocol/struct_hex.h"
#include "protocol/struct_model.h"
#include "tests/protocol/fixture.h"

namespace protocol_test {
namespace {

constexpr int kRounds = 40;

template <typename Check>
void forEveryStruct(Check check) {
    for (const auto& desc : manifest().structs()) {
        SCOPED_TRACE(desc->name);
        check(*desc, structEntry(desc->name));
    }
}

TEST(GeneratedStructs, TableAndManifestListTheSameStructsAndNames) {
    std::set<std::string> listed;
    for (const auto& desc : manifest().structs()) listed.insert(desc->name);
    std::set<std::string> built;
    for (const StructEntry& entry : allStructs()) {
        built.insert(entry.name);
        EXPECT_EQ(entry.className, entry.name);
        std::string dotted = entry.name;
        dotted.replace(dotted.find("::"), 2, ".");
        EXPECT_EQ(entry.staticClassName, dotted);
    }
    EXPECT_EQ(listed, built);
}

TEST(GeneratedStructs, DefaultObjectWritesOnlyWhatTheRulesWrite) {
    forEveryStruct([](const StructDesc& desc, const StructEntry& entry) {
        const Bytes expected = encodeModel(desc, ValueMaker::defaultStruct(desc));
        EXPECT_EQ(entry.reencode({}, "fresh", Writer::Vector), expected);
    });
}

TEST(GeneratedStructs, RandomValuesRoundTripThroughEveryWriterAndCopy) {
    ValueMaker maker(1);
    forEveryStruct([&](const StructDesc& desc, const StructEntry& entry) {
        for (int round = 0; round < kRounds; ++round) {
            const Bytes bytes = encodeModel(desc, maker.randomStruct(desc));
            for (Writer writer : {Writer::Plain, Writer::Vector, Writer::String}) {
                ASSERT_EQ(entry.reencode(bytes, "", writer), bytes) << "writer " << int(writer);
            }
            for (const char* step : {"copy", "assign", "move"}) {
                ASSERT_EQ(entry.reencode(bytes, step, Writer::Vector), bytes) << step;
            }
        }
    });
}

TEST(GeneratedStructs, FreshOutputIsAllocatedOnceFromTheSizeBound) {
    ValueMaker maker(5);
    forEveryStruct([&](const StructDesc& desc, const StructEntry& entry) {
        for (int round = 0; round < kRounds; ++round)
            ASSERT_TRUE(entry.fitsSizeBound(encodeModel(desc, maker.randomStruct(desc))));
    });
}

TEST(GeneratedStructs, ReadFromReplacesWhatTheObjectHeld) {
    ValueMaker maker(2);
    forEveryStruct([&](const StructDesc& desc, const StructEntry& entry) {
        for (int round = 0; round < kRounds; ++round) {
            const Bytes first = encodeModel(desc, maker.randomStruct(desc));
            const Bytes second = encodeModel(desc, maker.randomStruct(desc));
            ASSERT_EQ(entry.overwrite(first, second), second);
        }
    });
}

TEST(GeneratedStructs, ResetDefaultKeepsNestedStructsAndAlwaysWrittenEnumerations) {
    ValueMaker maker(3);
    forEveryStruct([&](const StructDesc& desc, const StructEntry& entry) {
        for (int round = 0; round < kRounds; ++round) {
            const Value value = maker.randomStruct(desc);
            ASSERT_EQ(entry.reencode(encodeModel(desc, value), "reset", Writer::Vector),
                      encodeModel(desc, resetModel(desc, value)));
        }
    });
}

TEST(GeneratedStructs, FieldsOfUndeclaredTagsAreSkippedAtEveryDepth) {
    ValueMaker maker(4);
    forEveryStruct([&](const StructDesc& desc, const StructEntry& entry) {
        for (int round = 0; round < kRounds; ++round) {
            const Value value = maker.randomStruct(desc);
            const Bytes withUnknown = encodeModel(desc, value, {.injectUnknown = true});
            ASSERT_EQ(entry.reencode(withUnknown, "", Writer::Vector), encodeModel(desc, value));
        }
    });
}

TEST(GeneratedStructs, EachMissingRequiredFieldIsReportedByItsTag) {
    ValueMaker maker(5);
    forEveryStruct([&](const StructDesc& desc, const StructEntry& entry) {
        for (const FieldDesc& field : desc.fields) {
            if (!field.required) continue;
            const Bytes bytes = encodeModel(desc, maker.randomStruct(desc), {.dropTag = field.tag});
            try {
                entry.reencode(bytes, "", Writer::Vector);
                ADD_FAILURE() << "no error without tag " << field.tag;
            } catch (const kiv::ZelDecodeRequireNotExist& error) {
                // The integer reads add the head values after the tag.
                const std::string prefix = "require field not exist, tag: " + std::to_string(field.tag);
                const std::string message = error.what();
                EXPECT_EQ(message.substr(0, prefix.size()), prefix);
                EXPECT_FALSE(message.size() > prefix.size() && isdigit(message[prefix.size()])) << message;
            }
        }
    });
}

TEST(GeneratedStructs, JsonFormsHoldEveryFieldUnderItsName) {
    ValueMaker maker(6);
    forEveryStruct([&](const StructDesc& desc, const StructEntry& entry) {
        ASSERT_EQ(static_cast<bool>(entry.jsonTree), desc.json);
        ASSERT_EQ(static_cast<bool>(entry.jsonString), desc.text);
        if (!desc.json) return;
        for (int round = 0; round < kRounds; ++round) {
            const Value value = maker.randomStruct(desc);
            const Bytes bytes = encodeModel(desc, value);
            const Json::Value tree = parseJson(entry.jsonTree(bytes));
            EXPECT_EQ(compareJson(desc, value, tree), "");
            if (desc.text) {
                EXPECT_EQ(parseJson(entry.jsonString(bytes)), tree);
            }
        }
    });
}

// A struct marked `fields` lists every field the definition has, and kiv::sameFields sees a
// change of any one of them: each field in turn takes another random value (nested records,
// list elements and map entries as a whole) while the others stay.
TEST(GeneratedStructs, SameFieldsSeesAChangeOfEachListedField) {
    ValueMaker maker(7);
    forEveryStruct([&](const StructDesc& desc, const StructEntry& entry) {
        ASSERT_EQ(static_cast<bool>(entry.sameFields), desc.listsFields);
        if (!desc.listsFields) return;
        std::vector<std::string> names;
        for (const FieldDesc& field : desc.fields) names.push_back(field.name);
        EXPECT_EQ(entry.fieldNames, names);
        for (int round = 0; round < kRounds; ++round) {
            const Value value = maker.randomStruct(desc);
            const Bytes bytes = encodeModel(desc, value);
            ASSERT_TRUE(entry.sameFields(bytes, bytes));
            for (size_t i = 0; i < desc.fields.size(); ++i) {
                SCOPED_TRACE(desc.fields[i].name);
                Value changed = value;
                Bytes changedBytes = bytes;
                for (int draw = 0; draw < 20 && changedBytes == bytes; ++draw) {
                    changed.fields[i] = maker.randomStruct(desc).fields[i];
                    changedBytes = encodeModel(desc, changed);
                }
                if (changedBytes == bytes) continue;  // a field with one value (a bool drawn alike)
                EXPECT_FALSE(entry.sameFields(bytes, changedBytes));
            }
        }
    });
}

// Doubles compare by their bits: the same NaN is no change, a 0 turned -0 is one. The precision
// counts for a record with doubles of its own and not for a list of records, whose precision
// reaches no encoding.
TEST(GeneratedStructs, SameFieldsComparesBitsAndTheWrittenPrecision) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    algo::SymbolPosition a;
    a.posPrice = nan;
    algo::SymbolPosition b = a;
    EXPECT_TRUE(kiv::sameFields(a, b));
    b.posQty = -0.0;
    EXPECT_FALSE(kiv::sameFields(a, b));
    b = a;
    b.precision = 2;
    EXPECT_FALSE(kiv::sameFields(a, b));
    algo::SymbolPositionList list;
    algo::SymbolPositionList other = list;
    other.precision = 2;
    EXPECT_TRUE(kiv::sameFields(list, other));
    other.shortPosition.precision = 2;
    EXPECT_FALSE(kiv::sameFields(list, other));
}

// Equal records encode alike: the precision counts where the struct writes doubles with it, in
// its lists and maps too, and not where every double belongs to a nested record of its own.
TEST(GeneratedStructs, SameFieldsCountsThePrecisionWhereItReachesTheBytes) {
    const auto withPrecision = [](auto record, uint8_t precision) {
        record.precision = precision;
        return record;
    };
    // Two records, compared and encoded: the same to sameFields exactly when their bytes are.
    const auto check = [](const char* name, const auto& a, const auto& b, bool same) {
        SCOPED_TRACE(name);
        EXPECT_EQ(encodedHex(a) == encodedHex(b), same);
        EXPECT_EQ(kiv::sameFields(a, b), same);
    };
    idltest::DoublesInLists prices;
    prices.prices = {1.25, 300.0};
    idltest::DoublesInLists byName;
    byName.byName["a"] = 0.5f;
    idltest::ListedRecords records;
    records.records = {prices};
    idltest::ListedRecords inner = records;
    inner.records[0].precision = 2;

    check("doubles in a list", prices, withPrecision(prices, 2), false);
    check("floats in a map", byName, withPrecision(byName, 2), false);
    check("a list of records", records, withPrecision(records, 2), true);
    check("a list of records of another precision", records, inner, false);
}

}  // namespace
}  // namespace protocol_test
