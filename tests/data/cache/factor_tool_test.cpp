// The factor catalogue turned into metadata and table layouts: one table of catalogue cases,
// including the factors that keep their metadata but get no table.

#include <gtest/gtest.h>

#include "common/eno_codes.h"
#include "data/cache/factor_tool.h"

namespace cache_test {
namespace {

// One factor and what the tool must make of it. The label doubles as the factor's name, so labels
// have to differ: a later factor replaces an earlier one of the same name. Metadata and table are
// judged apart, since a factor may have the first without the second.
struct CatalogueCase {
    const char* label;
    int32_t ftype, fsrc, dtype, fillMode;
    const char* metainfo;
    std::string foreignName;
    // expected metadata; storage -1: the factor is not served
    int32_t storage, metaDtype, fill;
    const char* metaColumns;  // "index:type:name," per column
    // expected table; freq -1: no table
    int32_t freq;
    const char* keys;     // column names
    const char* columns;  // "name:type:size," per column
};

std::string metaColumns(const Tavrin::FactorMeta& meta) {
    std::string text;
    for (const auto& c : meta.columns) text += std::to_string(c.index) + ":" + std::to_string(c.type) + ":" + c.name + ",";
    return text;
}

std::string keyNames(const tsb::TableInfo& info) {
    std::string text;
    for (const auto& c : info.primaryKeyColumns) text += c.colName + ",";
    return text;
}

std::string columnText(const tsb::TableInfo& info) {
    std::string text;
    for (const auto& c : info.columns) {
        text += c.colName + ":" + std::to_string(c.colType) + ":" + std::to_string(c.size) + ",";
    }
    return text;
}

// In "report fields sorted" the metadata keeps the JSON order 2, 1, while the table columns are
// sorted by index, a before b. An enumType gives column type 8 with the enumType as its size, as
// in a:8:3. A fieldNums of 2.9 is cut to 2 columns, and 0 with dtype 3 still gives one, value_0. A
// table may have 256 value columns; 257 costs the factor its table but not its metadata, and so
// does metainfo that cannot be read.
const CatalogueCase kCases[] = {
    {"daily number", 5, 0, 0, 0, "", "", 1, 1, 3, "", 1, "dt,symbol,", "value_0:2:0,"},
    {"value columns", 1, 1, 9, 0, "", "", 3, 3, 2, "", 5, "dt,symbol,", "value:2:0,"},
    {"report fields sorted", 4, 0, 0, 0,
     R"({"fieldInfo":[{"index":2,"type":2,"name":"b"},{"index":1,"type":1,"name":"a","enumType":3}]})", "", 2, 1, 2,
     "2:2:b,1:3:a,", 2, "report,symbol,dt,", "a:8:3,b:2:0,"},
    {"three value fields", 5, 0, 3, 0, R"({"fieldNums":3})", "", 1, 1, 3, "", 1, "dt,symbol,",
     "value_0:2:0,value_1:2:0,value_2:2:0,"},
    {"no field counted", 5, 0, 3, 0, R"({"fieldNums":0})", "", 1, 1, 3, "", 1, "dt,symbol,", "value_0:2:0,"},
    {"frame by report", 10, 0, 0, 0, "", "", 2, 4, 2, "", 2, "report,symbol,dt,", "value:17:0,"},
    {"frame by date", 10, 1, 0, 0, "", "", 2, 4, 2, "", 3, "dt,symbol,", "value:17:0,"},
    {"explicit fill", 6, 0, 0, 1, "", "", 3, 1, 1, "", 3, "dt,symbol,", "value_0:2:0,"},
    {"fixed text and long", 5, 0, 0, 0,
     R"({"fieldInfo":[{"index":0,"type":4,"size":6},{"index":1,"type":6},{"index":2,"type":6,"enumType":2},{"index":3,"type":5}]})",
     "", 1, 1, 3, "0:0:,1:0:,2:0:,3:0:,", 1, "dt,symbol,", "value_0:5:6,value_1:7:0,value_2:8:2,value_3:4:0,"},
    {"foreign table", 5, 0, 0, 0, "", "pe_daily", 1, 1, 3, "", -1, "", ""},
    {"no layout for ftype 7", 7, 0, 0, 0, "", "", -1, 0, 0, "", -1, "", ""},
    {"dtype 1 left out", 5, 0, 1, 0, "", "", -1, 0, 0, "", -1, "", ""},
    {"metainfo not JSON", 5, 0, 0, 0, "{oops", "", 1, 1, 3, "", -1, "", ""},
    {"metainfo an array", 5, 0, 0, 0, "[1]", "", 1, 1, 3, "", -1, "", ""},
    {"element a number", 5, 0, 0, 0, R"({"fieldInfo":[1]})", "", 1, 1, 3, "", -1, "", ""},
    {"element null", 5, 0, 0, 0, R"({"fieldInfo":[null]})", "", 1, 1, 3, "", -1, "", ""},
    {"fieldInfo not a list", 5, 0, 0, 0, R"({"fieldInfo":3,"fieldNums":2.9})", "", 1, 1, 3, "", 1, "dt,symbol,",
     "value_0:2:0,value_1:2:0,"},
    {"bad field type", 5, 0, 0, 0, R"({"fieldInfo":[{"index":0,"type":7}]})", "", 1, 1, 3, "0:0:,", -1, "", ""},
    {"default field of dtype 2", 5, 0, 2, 0, R"({"fieldNums":0})", "", 1, 4, 3, "", -1, "", ""},
    {"huge fieldNums", 5, 0, 3, 0, R"({"fieldNums":2147483647})", "", 1, 1, 3, "", -1, "", ""},
    {"257 value columns", 1, 0, 9, 0, R"({"fieldNums":257})", "", 3, 3, 2, "", -1, "", ""},
    {"256 value columns", 1, 0, 9, 0, R"({"fieldNums":256})", "", 3, 3, 2, "", 3, "dt,symbol,", nullptr},
};

// Builds one tool from all cases together and then asks it for each factor, so a factor that fails
// also shows that its neighbours are unharmed. A factor without metadata or without a table gives
// ENO_DATA_NOT_EXIST for that lookup.
TEST(FactorCatalogue, MetadataAndLayoutsPerFactor) {
    std::vector<algo::Factor> factors;
    for (const CatalogueCase& c : kCases) {
        algo::Factor f;
        f.name = c.label;
        f.ftype = c.ftype;
        f.fsrc = c.fsrc;
        f.dtype = c.dtype;
        f.fillMode = c.fillMode;
        f.tableFieldInfo = c.metainfo;
        f.sourceName = c.foreignName;
        f.description = std::string("about ") + c.label;
        factors.push_back(f);
    }
    const Tavrin::FactorTool tool(factors);  // no bad factor stops the construction

    for (const CatalogueCase& c : kCases) {
        SCOPED_TRACE(c.label);
        Tavrin::FactorMeta meta;
        // An arbitrary mark: a failed lookup must leave the caller's struct as it was.
        meta.offset = 77;
        const int metaRc = tool.get_factor_meta(c.label, meta);
        if (c.storage < 0) {
            EXPECT_EQ(metaRc, Tavrin::ENO_DATA_NOT_EXIST);
            EXPECT_EQ(meta.offset, 77);
        } else {
            ASSERT_EQ(metaRc, 0);
            EXPECT_EQ(meta.storage, c.storage);
            EXPECT_EQ(meta.dtype, c.metaDtype);
            EXPECT_EQ(meta.fill, c.fill);
            EXPECT_EQ(metaColumns(meta), c.metaColumns);
            // A factor with a foreignName points at that table, pe_daily in the one such case, and
            // gets no layout of its own.
            EXPECT_EQ(meta.tableName(), c.foreignName.empty() ? std::string(c.label) : c.foreignName);
        }
        tsb::TableInfo info;
        const int tableRc = tool.get_table_info(c.label, info);
        if (c.freq < 0) {
            EXPECT_EQ(tableRc, Tavrin::ENO_DATA_NOT_EXIST);
            continue;
        }
        ASSERT_EQ(tableRc, 0);
        EXPECT_EQ(info.name, c.label);
        EXPECT_EQ(info.comment, std::string("about ") + c.label);
        EXPECT_EQ(static_cast<int32_t>(info.freq), c.freq);
        EXPECT_EQ(keyNames(info), c.keys);
        if (c.columns != nullptr) EXPECT_EQ(columnText(info), c.columns);
        else EXPECT_EQ(info.columns.size(), 256u);
        EXPECT_EQ(info.id, 0u);
    }
    std::vector<algo::Factor> listed;
    EXPECT_EQ(tool.get_factors(listed), 0);
    // The list holds every factor given, also those without metadata or table.
    EXPECT_EQ(listed.size(), factors.size());
}

// An ftype of 5 would give storage 1 and two key columns, while 4 gives storage 2 and three.
// Checking both shows that the later factor replaces metadata and layout together.
TEST(FactorCatalogue, LaterFactorOfTheSameNameWins) {
    algo::Factor first;
    first.name = "f";
    first.ftype = 5;
    algo::Factor second = first;
    second.ftype = 4;
    const Tavrin::FactorTool tool({first, second});
    Tavrin::FactorMeta meta;
    ASSERT_EQ(tool.get_factor_meta("f", meta), 0);
    EXPECT_EQ(meta.storage, 2);
    tsb::TableInfo info;
    ASSERT_EQ(tool.get_table_info("f", info), 0);
    EXPECT_EQ(info.primaryKeyColumns.size(), 3u);
}

// With false, the key is the date and then the symbol, a 12-byte text. Called directly,
// getFieldColumns throws for a field type it does not know, whereas FactorTool absorbs the error
// and leaves the factor without a table, as in the case "bad field type".
TEST(FactorCatalogue, KeyColumnsAndDirectFieldColumnErrors) {
    const auto date = Tavrin::getKeyColumns(false);
    ASSERT_EQ(date.size(), 2u);
    EXPECT_EQ(date[0].colType, 9);
    EXPECT_EQ(date[1].colType, 5);
    EXPECT_EQ(date[1].size, 12);
    EXPECT_EQ(date[1].flags, 1u);
    EXPECT_TRUE(Tavrin::getValueColumns(0).empty());
    EXPECT_TRUE(Tavrin::getValueColumns(-3).empty());
    algo::FieldInfo bad;
    bad.type = 7;
    try {
        Tavrin::getFieldColumns({bad});
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "unknown field type:7");
    }
}

// Numbers are cut toward zero, 1.9 to 1 and -2.5 to -2; a text where a number belongs gives 0; an
// unknown key such as "other" is passed over. A number in place of a list's object throws, and so
// does a top-level null.
TEST(FactorCatalogue, JsonReadingRules) {
    algo::TableFieldInfo info;
    Tavrin::readFromJsonString(
        R"({"fieldInfo":[{"index":1.9,"type":-2.5,"name":"a","size":"x"}],"tableInfo":[{"flags":257,"name":"t"}],"fieldNums":-1,"other":1})",
        info);
    ASSERT_EQ(info.fieldInfo.size(), 1u);
    EXPECT_EQ(info.fieldInfo[0].index, 1);
    EXPECT_EQ(info.fieldInfo[0].type, -2);
    EXPECT_EQ(info.fieldInfo[0].size, 0);
    ASSERT_EQ(info.tableInfo.size(), 1u);
    EXPECT_EQ(info.tableInfo[0].flags, 1);
    EXPECT_EQ(info.fieldNums, -1);
    try {
        Tavrin::readFromJsonString(R"({"fieldInfo":[1]})", info);
        FAIL() << "no error";
    } catch (const kiv::RZ_Json_Exception& e) {
        EXPECT_NE(std::string(e.what()).find("read 'Char' type mismatch, get type: 1."), std::string::npos);
    }
    EXPECT_THROW(Tavrin::readFromJsonString("null", info), kiv::RZ_Json_Exception);
}

// The JSON keys differ from some member names: tableFieldInfo is written as "metainfo" and
// sourceName as "foreignName". The last string searched for, "src", is the value given to
// sourceName and not a key. Members this test leaves unset, such as ftype, are written as well.
TEST(FactorCatalogue, FactorJsonCarriesCatalogueKeys) {
    algo::Factor f;
    f.name = "n";
    f.tableFieldInfo = "{}";
    f.sourceName = "src";
    f.modified = 1700000000000;
    f.options = {"a"};
    const std::string text = Tavrin::writeToJsonString(f);
    for (const char* key : {"\"metainfo\"", "\"foreignName\"", "\"ftype\"", "\"dbid\"", "\"options\"", "\"src\""}) {
        EXPECT_NE(text.find(key), std::string::npos) << key << " in " << text;
    }
    EXPECT_EQ(kiv::RZ_Json::parseValue(text)->getType(), kiv::JsonValue::eObj);
}

// Lookup goes by the index inside each column, not by position. Of two columns with index 1 the
// first is taken, and an index not found gives an empty name and type 0.
TEST(FactorCatalogue, ColumnLookups) {
    Tavrin::FactorMeta meta;
    meta.columns = {{2, 2, "b"}, {1, 3, "a"}, {1, 4, "dup"}};
    EXPECT_EQ(meta.getColumnName(1), "a");
    EXPECT_EQ(meta.getColumnType(1), 3);
    EXPECT_EQ(meta.getColumnName(5), "");
    EXPECT_EQ(meta.getColumnType(5), 0);
}

}  // namespace
}  // namespace cache_test
