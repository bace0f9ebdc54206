/*
 * Converts catalogue factors into the read metadata and cache-table layouts that a FactorTool
 * looks up by name. The constructor takes factors one at a time: small mapping helpers give
 * storage, dtype and fill, a zero storage or dtype drops the factor, and one without a source name
 * also goes through convert_factor_to_table_info. That conversion parses the factor's JSON text,
 * sorts or supplies its fields, and picks key and value columns by ftype. Metadata and layout
 * parse the same text separately, so unreadable text costs a factor its columns and its table but
 * not its metadata.
 */
#include "data/cache/factor_tool.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "common/eno_codes.h"
#include "framework/log/rz_log.h"
#include "store/table_keys.h"

namespace Tavrin {
namespace {

// Column types the catalogue writes into layouts: 8 an enumerated value (its size carries the
// enum type, the store gives it 8 bytes), 9 a YYYYMMDD date, 17 one encoded field frame.
constexpr int32_t kColEnum = 8;
constexpr int32_t kColDate = 9;
constexpr int32_t kColFrame = 17;

// For the first group fsrc decides: ftype 1 with fsrc 5 gives 1, with fsrc 1 it gives 3. An
// unlisted ftype gives 0, which makes the FactorTool constructor skip the factor.
int32_t storageOf(int32_t ftype, int32_t fsrc) {
    switch (ftype) {
        case 1: case 2: case 3: case 11: case 13:
            return (fsrc >= 4 && fsrc <= 7) ? 1 : 3;
        case 4: case 10: return 2;
        case 5: return 1;
        case 6: case 9: return 3;
        default: return 0;
    }
}

// ftype 10 and 11 are tested first because their tables hold a single frame column whatever dtype
// says: ftype 10 with dtype 0 gives 4, not 1. A dtype of 1 falls to 0 here, and the constructor
// drops such a factor without logging it.
int32_t dtypeOf(int32_t ftype, int32_t dtype) {
    if (ftype == 10 || ftype == 11) return 4;
    switch (dtype) {
        case 0: case 3: case 11: return 1;
        case 2: return 4;
        case 9: case 10: return 3;
        default: return 0;
    }
}

// An explicit mode of 1 to 3 wins; anything else takes a default from the storage kind. So
// fillMode 0 becomes 3 (NaN) for storage 1 and 2 (previous value) for storage 2 or 3.
int32_t fillOf(int32_t fillMode, int32_t storage) {
    if (fillMode >= 1 && fillMode <= 3) return fillMode;
    if (storage == 1) return 3;
    if (storage == 2 || storage == 3) return 2;
    return 0;
}

// Covers fewer types than getFieldColumns: field types 4 to 6 get a table column there but report
// 0 here.
int32_t metaColumnType(int32_t fieldType) {
    switch (fieldType) {
        case 1: return 3;
        case 2: return 2;
        case 3: return 4;
        default: return 0;
    }
}

tsb::ColumnInfo column(const std::string& name, int32_t type, int32_t size, uint32_t flags) {
    return tsb::makeColumn(name, type, size, flags);
}

// ---- JSON reading ---------------------------------------------------------------------------

[[noreturn]] void typeMismatch(const char* what, int type) {
    char text[64];
    std::snprintf(text, sizeof text, "read '%s' type mismatch, get type: %d.", what, type);
    throw kiv::RZ_Json_Exception(text);
}

// A null handle counts as type 0 and is refused like a wrong type. The returned reference points
// into the tree owned by the handle, so the caller must keep that handle alive while reading.
const kiv::JsonValueObj& asObject(const kiv::JsonValuePtr& value, const char* what) {
    const int type = value.get() == nullptr ? 0 : value->getType();
    if (type != kiv::JsonValue::eObj) typeMismatch(what, type);
    return static_cast<const kiv::JsonValueObj&>(*value.get());
}

// A missing key, a null value and a value of another type all come back as nullptr, so the readers
// leave their target unchanged instead of failing. The type check is also what makes the callers'
// static_cast valid.
const kiv::JsonValue* member(const kiv::JsonValueObj& object, const char* key, int type) {
    const auto it = object.value.find(key);
    if (it == object.value.end() || it->second.get() == nullptr) return nullptr;
    return it->second->getType() == type ? it->second.get() : nullptr;
}

// JSON numbers truncate toward zero; values outside int32 saturate rather than overflow.
void readInt(const kiv::JsonValueObj& object, const char* key, int32_t& out) {
    const auto* num = static_cast<const kiv::JsonValueNum*>(member(object, key, kiv::JsonValue::eNum));
    if (num == nullptr) return;
    const double value = std::trunc(num->value);
    // NaN has to be caught first: it fails both range comparisons and would reach the cast, which
    // is undefined for it.
    if (std::isnan(value)) out = 0;
    else if (value >= 2147483647.0) out = INT32_MAX;
    else if (value <= -2147483648.0) out = INT32_MIN;
    else out = static_cast<int32_t>(value);
}

void readString(const kiv::JsonValueObj& object, const char* key, std::string& out) {
    const auto* text = static_cast<const kiv::JsonValueString*>(member(object, key, kiv::JsonValue::eString));
    if (text != nullptr) out = text->value;
}

// An absent or non-array key leaves the list as it was, while a present array replaces it.
// Elements are stricter than plain members: one that is not an object aborts the whole read with
// an exception.
template <typename T, typename ReadOne>
void readList(const kiv::JsonValueObj& object, const char* key, std::vector<T>& out, ReadOne readOne) {
    const auto* array = static_cast<const kiv::JsonValueArray*>(member(object, key, kiv::JsonValue::eArray));
    if (array == nullptr) return;
    out.clear();
    out.reserve(array->value.size());
    for (const kiv::JsonValuePtr& element : array->value) {
        const int type = element->getType();  // a null element raises the null-handle error
        if (type != kiv::JsonValue::eObj) typeMismatch("Char", type);
        out.emplace_back();
        readOne(static_cast<const kiv::JsonValueObj&>(*element.get()), out.back());
    }
}

void readFieldInfo(const kiv::JsonValueObj& object, algo::FieldInfo& field) {
    field = algo::FieldInfo();
    readInt(object, "index", field.index);
    readInt(object, "type", field.type);
    readString(object, "name", field.name);
    readString(object, "alias", field.alias);
    readString(object, "handler", field.handler);
    readInt(object, "size", field.size);
    readInt(object, "enumType", field.enumType);
}

void readTableInfo(const kiv::JsonValueObj& object, algo::TableInfo& table) {
    table = algo::TableInfo();
    readInt(object, "type", table.type);
    readInt(object, "flags", table.flags);
    // Keeps the low byte as a value from 0 to 255: 300 becomes 44 and -1 becomes 255.
    table.flags = static_cast<int8_t>(table.flags & 0xFF) & 0xFF;  // an 8-bit member
    readString(object, "name", table.name);
    readString(object, "handler", table.handler);
}

// ---- JSON writing ---------------------------------------------------------------------------

void put(kiv::JsonValueObj& object, const char* key, kiv::JsonValue* value) {
    // The handle takes over the raw node, so callers pass a freshly allocated one and keep no
    // pointer to it. A value already under the key is replaced.
    object.value[key] = kiv::JsonValuePtr(value);
}

kiv::JsonValue* strings(const std::vector<std::string>& values) {
    auto* array = new kiv::JsonValueArray();
    for (const std::string& v : values) array->value.emplace_back(new kiv::JsonValueString(v));
    return array;
}

std::string fieldJson(const algo::FieldInfo& field) { return field.writeToJsonString(); }

}  // namespace

// ---- metadata -------------------------------------------------------------------------------

std::string FactorMeta::getColumnName(int32_t index) const {
    // Matches on the stored index, not the position in the vector, because columns stay in
    // catalogue order. The first match wins if an index repeats, and an unknown index gives an
    // empty string.
    for (const FactorColumn& c : columns) {
        if (c.index == index) return c.name;
    }
    return std::string();
}

int32_t FactorMeta::getColumnType(int32_t index) const {
    for (const FactorColumn& c : columns) {
        if (c.index == index) return c.type;
    }
    return 0;
}

// The text is parsed and its root checked before out is reset, so a bad root leaves out untouched.
// A bad list element throws later, when out may already be partly filled.
void readFromJsonString(const std::string& text, algo::TableFieldInfo& out) {
    const kiv::JsonValuePtr root = kiv::RZ_Json::parseValue(text);
    const kiv::JsonValueObj& object = asObject(root, "struct");
    out = algo::TableFieldInfo();
    readList(object, "fieldInfo", out.fieldInfo, readFieldInfo);
    readList(object, "tableInfo", out.tableInfo, readTableInfo);
    readString(object, "syncSql", out.syncSql);
    readString(object, "storage", out.storage);
    readString(object, "syncSqlHK", out.syncSqlHK);
    readInt(object, "fieldNums", out.fieldNums);
}

kiv::JsonValuePtr writeToJson(const algo::Factor& f) {
    auto* object = new kiv::JsonValueObj();
    kiv::JsonValuePtr result(object);
    // Numbers pass through double, which holds integers exactly up to 2^53.
    auto integer = [](int64_t v) { return new kiv::JsonValueNum(static_cast<double>(v), true); };
    auto text = [](const std::string& v) { return new kiv::JsonValueString(v); };
    put(*object, "name", text(f.name));
    put(*object, "ftype", integer(f.ftype));
    put(*object, "fsrc", integer(f.fsrc));
    put(*object, "description", text(f.description));
    put(*object, "srcTable", text(f.srcTable));
    put(*object, "srcSection", text(f.srcSection));
    put(*object, "formula", text(f.formula));
    put(*object, "formulaDesc", text(f.formulaDesc));
    put(*object, "modified", integer(f.modified));
    put(*object, "remarks", text(f.remarks));
    put(*object, "version", integer(f.version));
    put(*object, "status", integer(f.status));
    // The field description is written as a string holding JSON text, not as a nested object,
    // which is the form readFromJsonString takes.
    put(*object, "metainfo", text(f.tableFieldInfo));
    put(*object, "supportMarkets", strings(f.supportMarkets));
    put(*object, "fillMode", integer(f.fillMode));
    put(*object, "supportMode", integer(f.supportMode));
    put(*object, "indiFormula", text(f.indiFormula));
    put(*object, "options", strings(f.options));
    put(*object, "etype", integer(f.etype));
    put(*object, "foreignKey", text(f.foreignKey));
    put(*object, "dtype", integer(f.dtype));
    put(*object, "offset", integer(f.offset));
    put(*object, "foreignName", text(f.sourceName));
    put(*object, "access", integer(f.access));
    put(*object, "dbid", integer(f.dbid));
    return result;
}

std::string writeToJsonString(const algo::Factor& factor) {
    return kiv::RZ_Json::toText(writeToJson(factor));
}

// ---- columns --------------------------------------------------------------------------------

std::vector<tsb::ColumnInfo> getKeyColumns(bool report) {
    // Report tables lead with the report period and end with the date; the others lead with the
    // date. Flag 1 goes on the key columns, while the value column helpers pass 0.
    if (report) {
        return {column("report", kColDate, 0, 1), column("symbol", 5, 12, 1), column("dt", kColDate, 0, 1)};
    }
    return {column("dt", kColDate, 0, 1), column("symbol", 5, 12, 1)};
}

// A count of 3 gives "value", "value_1" and "value_2"; zero or a negative count gives no columns.
// The cap matters for a dtype 9 factor that lists fields, because valueColumnCount then checks the
// list's length and not fieldNums.
std::vector<tsb::ColumnInfo> getValueColumns(int32_t count) {
    std::vector<tsb::ColumnInfo> columns;
    for (int32_t i = 0; i < std::min(count, kMaxFactorValueColumns); ++i) {
        columns.push_back(column(i == 0 ? "value" : "value_" + std::to_string(i), 2, 0, 0));
    }
    return columns;
}

// Unnamed fields are named by position, so the first becomes "value_0", not the "value" of
// getValueColumns. The position is the one after the caller's sort. One unknown type throws and
// abandons the whole layout.
std::vector<tsb::ColumnInfo> getFieldColumns(const std::vector<algo::FieldInfo>& fields) {
    std::vector<tsb::ColumnInfo> columns;
    columns.reserve(fields.size());
    for (size_t i = 0; i < fields.size(); ++i) {
        const algo::FieldInfo& field = fields[i];
        const std::string name = field.name.empty() ? "value_" + std::to_string(i) : field.name;
        // With a positive enumType, types 1 and 6 become enumerated columns, and the size argument
        // then carries the enum type instead of a width.
        const bool enumerated = field.enumType > 0;
        switch (field.type) {
            case 1: columns.push_back(enumerated ? column(name, kColEnum, field.enumType, 0) : column(name, 3, 0, 0)); break;
            case 2: columns.push_back(column(name, 2, 0, 0)); break;
            case 3: columns.push_back(column(name, 4, 0, 0)); break;
            case 4: columns.push_back(column(name, 5, field.size, 0)); break;
            case 5: columns.push_back(column(name, 4, 0, 0)); break;
            case 6: columns.push_back(enumerated ? column(name, kColEnum, field.enumType, 0) : column(name, 7, 0, 0)); break;
            default:
                KIV_CLOG("logic", error) << "unknown field type:" << field.type << "|" << fieldJson(field)
                                         << "|colId=" << i << std::endl;
                throw std::invalid_argument("unknown field type:" + std::to_string(field.type));
        }
    }
    return columns;
}

std::vector<tsb::ColumnInfo> getFrameColumns() { return {column("value", kColFrame, 0, 0)}; }

// ---- table layouts --------------------------------------------------------------------------

namespace {

// Fields when the catalogue lists none: "fieldNums" copies of a default field (checked by the
// caller against kMaxFactorValueColumns before anything is allocated).
void addDefaultFields(const algo::Factor& factor, algo::TableFieldInfo& fields) {
    // dtype 9 keeps its list empty because its columns come from fieldNums through
    // getValueColumns.
    if (!fields.fieldInfo.empty() || factor.dtype == 9) return;
    algo::FieldInfo field;
    // A dtype other than 0, 1 or 3 gives type 0, which getFieldColumns rejects, so such a factor
    // needs listed fields or a positive fieldNums unless its ftype uses frame columns.
    field.type = (factor.dtype == 0 || factor.dtype == 3) ? 2 : factor.dtype == 1 ? 3 : 0;
    if (fields.fieldNums == 0) {
        fields.fieldInfo.push_back(field);
    } else if (fields.fieldNums > 0) {
        // A positive fieldNums overrides the type chosen above: dtype 1 with fieldNums 4 gives
        // four fields of type 2. A negative one adds nothing.
        field.type = 2;
        fields.fieldInfo.assign(static_cast<size_t>(fields.fieldNums), field);
    }
}

// Works out the number of columns from the counts alone, so an oversized request is refused before
// memory is taken for it. Negative counts are raised to 0 because the cast to size_t would turn
// them into huge values.
size_t valueColumnCount(const algo::Factor& factor, const algo::TableFieldInfo& fields) {
    if (!fields.fieldInfo.empty()) return fields.fieldInfo.size();
    if (factor.dtype == 9 || fields.fieldNums > 0) return static_cast<size_t>(std::max(fields.fieldNums, 0));
    return fields.fieldNums == 0 ? 1 : 0;
}

}  // namespace

// When the factor carries no field text, fields is used as the caller passed it in; either way it
// comes back sorted and with defaults added. An unknown field type leaves as std::invalid_argument
// rather than as a return code, so callers must handle both.
int convert_factor_to_table_info(const algo::Factor& factor, algo::TableFieldInfo& fields,
                                 tsb::TableInfo& info) {
    if (!factor.tableFieldInfo.empty()) {
        try {
            readFromJsonString(factor.tableFieldInfo, fields);
        } catch (const std::exception&) {
            KIV_CLOG("logic", error) << "readFromJsonString failed|" << factor.name << std::endl;
            return ENO_DATA_RD_EXCEPTION;
        }
    }
    if (valueColumnCount(factor, fields) > static_cast<size_t>(kMaxFactorValueColumns)) {
        KIV_CLOG("logic", error) << "too many value columns|" << factor.name << "|fieldNums="
                                 << fields.fieldNums << "|fields=" << fields.fieldInfo.size() << std::endl;
        return ENO_PARAM_UNVALID;
    }
    // Column order follows index, not catalogue order. The sort is stable so that fields sharing
    // an index keep their listed order, which also fixes the names given to unnamed ones.
    std::stable_sort(fields.fieldInfo.begin(), fields.fieldInfo.end(),
                     [](const algo::FieldInfo& a, const algo::FieldInfo& b) { return a.index < b.index; });
    addDefaultFields(factor, fields);
    info.name = factor.name;
    info.comment = factor.description;

    const bool valueLayout = factor.dtype == 9;
    // After addDefaultFields the list is empty just for dtype 9 or a negative fieldNums, and a
    // negative count gives no columns through either helper.
    const bool valueOrEmpty = fields.fieldInfo.empty() || factor.dtype == 9;
    auto values = [&](bool useValues) {
        return useValues ? getValueColumns(fields.fieldNums) : getFieldColumns(fields.fieldInfo);
    };
    switch (factor.ftype) {
        case 1: case 2: case 3: case 6:
            info.freq = factor.fsrc == 1 ? 5 : 3;
            info.primaryKeyColumns = getKeyColumns(false);
            info.columns = values(valueLayout);
            break;
        case 4:
            info.freq = 2;
            info.primaryKeyColumns = getKeyColumns(true);
            info.columns = values(valueOrEmpty);
            break;
        case 5: case 9: case 13:
            info.freq = 1;
            info.primaryKeyColumns = getKeyColumns(false);
            info.columns = values(valueOrEmpty);
            break;
        case 10:
            info.freq = factor.fsrc == 1 ? 3 : 2;
            // Frequency and key go together here: fsrc 1 gives freq 3 with a date-led key, any
            // other fsrc gives freq 2 with the report-led key that ftype 4 also uses.
            info.primaryKeyColumns = getKeyColumns(info.freq == 2);
            info.columns = getFrameColumns();
            break;
        case 11:
            info.freq = factor.fsrc == 1 ? 3 : 1;
            info.primaryKeyColumns = getKeyColumns(false);
            info.columns = getFrameColumns();
            break;
        default:
            // By now info already has its name and comment, so a caller must go by the return code
            // and not by whether info is filled.
            return ENO_DO_NOT_SUPPORT;
    }
    return 0;
}

// ---- the tool -------------------------------------------------------------------------------

FactorMeta FactorTool::from_algo_trans_to_wex3(const algo::Factor& factor) {
    FactorMeta meta;
    meta.name = factor.name;
    meta.source_name = factor.sourceName;
    meta.offset = factor.offset;
    meta.dtype = dtypeOf(factor.ftype, factor.dtype);
    meta.storage = storageOf(factor.ftype, factor.fsrc);
    meta.fill = fillOf(factor.fillMode, meta.storage);
    if (factor.tableFieldInfo.empty()) return meta;
    algo::TableFieldInfo fields;
    try {
        readFromJsonString(factor.tableFieldInfo, fields);
    } catch (const std::exception& e) {
        KIV_CLOG("logic", error) << "readFromJsonString failed|" << meta.name << "|" << e.what() << "|"
                                 << factor.tableFieldInfo << std::endl;
        // Storage, dtype and fill are already set, so the factor can still be looked up, just
        // without columns.
        return meta;
    }
    for (const algo::FieldInfo& field : fields.fieldInfo) {
        meta.columns.push_back(FactorColumn{field.index, metaColumnType(field.type), field.name});
    }
    return meta;
}

// The full catalogue is copied first, so get_factors also returns factors skipped below. If a name
// repeats, the later factor's metadata replaces the earlier one's.
FactorTool::FactorTool(const std::vector<algo::Factor>& factors) : factors_(factors) {
    for (const algo::Factor& factor : factors_) {
        FactorMeta meta = from_algo_trans_to_wex3(factor);
        if (meta.storage == 0 || meta.dtype == 0) {
            if (factor.dtype != 1) {
                KIV_CLOG("logic", error) << "from_algo_trans_to_wex3 failed|" << writeToJsonString(factor) << std::endl;
            }
            continue;
        }
        // Must be read before the move on the next line, which leaves meta's strings unspecified.
        // A factor with a source name gets no table because its values sit in that other factor's
        // table.
        const bool ownTable = meta.source_name.empty();
        metas_[factor.name] = std::move(meta);
        if (ownTable) addTable(factor);
    }
}

// One bad factor costs only its own table: a bad field type has been logged by getFieldColumns,
// every other refusal is logged here.
void FactorTool::addTable(const algo::Factor& factor) {
    algo::TableFieldInfo fields;
    tsb::TableInfo info;
    int rc = 0;
    try {
        rc = convert_factor_to_table_info(factor, fields, info);
    } catch (const std::invalid_argument&) {
        // The metadata was stored before this call, so get_factor_meta still finds the factor
        // while get_table_info does not.
        return;
    }
    if (rc != 0) {
        KIV_CLOG("logic", error) << "convert_factor_to_table_info failed|" << writeToJsonString(factor)
                                 << "|rc=" << rc << std::endl;
        return;
    }
    // operator[] copies the name as the key before the assignment moves info's contents away.
    tables_[info.name] = std::move(info);
}

// Copies the entry out, so the caller's object is independent of the tool. On a miss meta keeps
// its old contents.
int FactorTool::get_factor_meta(const std::string& name, FactorMeta& meta) const {
    const auto it = metas_.find(name);
    if (it == metas_.end()) return ENO_DATA_NOT_EXIST;
    meta = it->second;
    return 0;
}

int FactorTool::get_factors(std::vector<algo::Factor>& factors) const {
    factors = factors_;
    return 0;
}

// Finds factors with a table of their own; one that borrows another's table must be looked up by
// FactorMeta::tableName().
int FactorTool::get_table_info(const std::string& name, tsb::TableInfo& info) const {
    const auto it = tables_.find(name);
    if (it == tables_.end()) return ENO_DATA_NOT_EXIST;
    info = it->second;
    return 0;
}

}  // namespace Tavrin
