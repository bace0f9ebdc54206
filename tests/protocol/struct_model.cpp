/*
 * Encodes, resets and checks struct values from a manifest of their fields, without using the
 * generated structs. Manifest reads the descriptions, ValueMaker makes random or default Value
 * trees from them, encodeModel turns a tree into bytes, and compareJson holds it against a parsed
 * JSON text. Throughout, Value::fields runs parallel to StructDesc::fields, so one index means the
 * same field in both. The encoder and ValueMaker share isDefault, so they agree on which values
 * are left off the wire.
 */
#include "protocol/struct_model.h"

#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace protocol_test {

namespace {

// The kinds whose value lives in Value::integer. Callers test for bool first, because its default
// and its JSON form are booleans and not numbers.
bool isInteger(const std::string& kind) {
    return kind == "bool" || kind == "int" || kind == "unsignedint" || kind == "long" ||
           kind == "enum";
}

// Decides whether an optional field may be left out. Doubles within one millionth of the default
// count as equal: with a default of 1.0, 1.0000005 is left out and 1.00001 is written.
bool isDefault(const FieldDesc& field, const Value& v) {
    const std::string& kind = field.type->kind;
    if (kind == "bool") return (v.integer != 0) == field.defaultValue.asBool();
    if (isInteger(kind)) return v.integer == field.defaultValue.asInt64();
    if (kind == "double") return 1e-6 > std::fabs(v.number - field.defaultValue.asDouble());
    // Compared as floats, and in the opposite sense to the double above. The two differ for NaN: a
    // NaN double counts as different and is written, a NaN float counts as the default and is not.
    if (kind == "float") {
        return !(std::fabs(static_cast<float>(v.number) - field.defaultValue.asFloat()) >= 1e-6f);
    }
    // For texts and containers the manifest's default is not consulted: empty is the default.
    if (kind == "string" || kind == "bytes") return v.text.empty();
    if (kind == "vector") return v.items.empty();
    if (kind == "map") return v.entries.empty();
    return false;  // structs are always written
}

using Stream = kiv::ZelOutputStream<kiv::BufferWriterVector>;

// Declared ahead because encodeValue and encodeStruct call each other for nested structs.
void encodeStruct(Stream& os, const StructDesc& desc, const Value& value,
                  const EncodeOptions& options, bool topLevel);

// Writes a value with no regard to defaults. That choice is made per field in encodeStruct, so
// list elements and map entries go out even when they are zero or empty.
void encodeValue(Stream& os, const TypeDesc& type, const Value& v, uint8_t tag,
                 const EncodeOptions& options) {
    const std::string& kind = type.kind;
    // The casts in this chain choose the overload of write, and with it the form on the wire.
    // Without them each integer kind would go out as an int64_t.
    if (kind == "bool") os.write(v.integer != 0, tag);
    else if (kind == "int" || kind == "enum") os.write(static_cast<int32_t>(v.integer), tag);
    else if (kind == "unsignedint") os.write(static_cast<uint32_t>(v.integer), tag);
    else if (kind == "long") os.write(static_cast<int64_t>(v.integer), tag);
    else if (kind == "double") os.write(v.number, tag);
    else if (kind == "float") os.write(static_cast<float>(v.number), tag);
    else if (kind == "string") os.write(v.text, tag);
    else if (kind == "bytes") os.write(std::vector<char>(v.text.begin(), v.text.end()), tag);
    else if (kind == "vector") {
        os.writeHead(kiv::ZelHeadType::List, tag);
        // The element count follows the head as an ordinary integer at tag 0, and each element
        // then uses tag 0 as well.
        os.write(static_cast<int32_t>(v.items.size()), 0);
        for (const Value& item : v.items) encodeValue(os, *type.args[0], item, 0, options);
    } else if (kind == "map") {
        os.writeHead(kiv::ZelHeadType::Map, tag);
        os.write(static_cast<int32_t>(v.entries.size()), 0);
        for (const auto& [key, item] : v.entries) {
            // Within an entry the key has tag 0 and the value tag 1. Entries go out in stored
            // order, so the bytes match an ordered map only if the caller sorted them.
            encodeValue(os, *type.args[0], key, 0, options);
            encodeValue(os, *type.args[1], item, 1, options);
        }
    } else {
        os.writeHead(kiv::ZelHeadType::StructBegin, tag);
        // Passing false for topLevel limits dropTag to the outermost struct. A nested struct that
        // happens to use the same tag keeps its field.
        encodeStruct(os, *type.structDesc, v, options, false);
        // The end mark belongs to no field and is written with tag 0, which gives the byte 0B.
        os.writeHead(kiv::ZelHeadType::StructEnd, 0);
    }
}

// A field this struct does not declare; its kind varies with the tag so that every skip path
// is taken.
void encodeUnknown(Stream& os, int tag) {
    const auto t = static_cast<uint8_t>(tag);
    switch (tag % 4) {
        case 0: os.write(std::string("unknown"), t); break;
        // 2^40 does not fit 32 bits, so the reader has to skip the eight-byte form.
        case 1: os.write(int64_t{1} << 40, t); break;
        case 2:
            os.writeHead(kiv::ZelHeadType::StructBegin, t);
            // Two fields inside, one at tag 0 and one at tag 3, so a reader must skip the contents
            // up to the end mark and not just the head.
            os.write(int32_t{7}, 0);
            os.write(1.5, 3);
            os.writeHead(kiv::ZelHeadType::StructEnd, 0);
            break;
        default: os.write(std::vector<int32_t>{1, 2, 3}, t); break;
    }
}

void encodeStruct(Stream& os, const StructDesc& desc, const Value& value,
                  const EncodeOptions& options, bool topLevel) {
    // Relies on the fields being listed by ascending tag. With fields at tags 1 and 4, unknown
    // fields go in at 0, 2 and 5: one for each gap, at its lowest free tag, and one after the last
    // field.
    int nextFree = 0;  // lowest tag not yet passed
    for (size_t i = 0; i < desc.fields.size(); ++i) {
        const FieldDesc& field = desc.fields[i];
        if (options.injectUnknown && field.tag > nextFree) encodeUnknown(os, nextFree);
        // Moved on before the drop test below, so no unknown field takes the tag of a dropped one.
        // The reader would otherwise meet a field there, perhaps of the wrong kind, instead of
        // none.
        nextFree = field.tag + 1;
        if (topLevel && field.tag == options.dropTag) continue;
        const Value& v = value.fields[i];
        // Nested structs pass this test even when all their fields are default, because isDefault
        // returns false for them.
        if (field.alwaysWritten() || !isDefault(field, v)) {
            encodeValue(os, *field.type, v, static_cast<uint8_t>(field.tag), options);
        }
    }
    // Tags are one byte. After a field at tag 255 the next would be 256, which the cast would turn
    // into 0.
    if (options.injectUnknown && nextFree <= 255) encodeUnknown(os, nextFree);
}

// Builds the error text of the compare functions. They return an empty string for a match, so a
// non-empty result is the place and kind of the first mismatch.
std::string describe(const std::string& path, const std::string& what) { return path + ": " + what; }

std::string compareValue(const TypeDesc& type, const Value& v, const Json::Value& json,
                         const std::string& path);

// The equal member count together with the lookup of each declared name means that the object
// holds exactly the declared members, with no extra one.
std::string compareStruct(const StructDesc& desc, const Value& value, const Json::Value& json,
                          const std::string& path) {
    if (!json.isObject()) return describe(path, "not an object");
    if (json.size() != desc.fields.size()) return describe(path, "wrong number of members");
    for (size_t i = 0; i < desc.fields.size(); ++i) {
        const FieldDesc& field = desc.fields[i];
        const std::string at = path + "." + field.name;
        if (!json.isMember(field.name)) return describe(at, "missing");
        const Json::Value& member = json[field.name];
        if (field.secret) {
            // A secret is held to the mask alone and its value is not looked at, so an empty one
            // must be masked too.
            if (member != Json::Value("******")) return describe(at, "secret not masked");
            continue;
        }
        std::string error = compareValue(*field.type, value.fields[i], member, at);
        if (!error.empty()) return error;
    }
    return "";
}

std::string compareValue(const TypeDesc& type, const Value& v, const Json::Value& json,
                         const std::string& path) {
    const std::string& kind = type.kind;
    if (kind == "bool") {
        return json.isBool() && json.asBool() == (v.integer != 0) ? "" : describe(path, "bool");
    }
    if (isInteger(kind)) {
        // Integers pass through a double, as the JSON number model holds them.
        const double expected = static_cast<double>(v.integer);
        // Takes any whole number, not just those within int64_t, because the largest long becomes
        // 2^63 as a double, one beyond that range.
        return json.isIntegral() && json.asDouble() == expected ? "" : describe(path, "integer");
    }
    if (kind == "double" || kind == "float") {
        const double expected = kind == "float" ? static_cast<float>(v.number) : v.number;
        // The text keeps six decimals, so rounding alone can be off by 5e-7. The extra 0.1e-7
        // leaves room for the error of the double arithmetic.
        return json.isNumeric() && std::fabs(json.asDouble() - expected) <= 5.1e-7
                   ? ""
                   : describe(path, "number " + json.toStyledString());
    }
    if (kind == "string") {
        return json.isString() && json.asString() == v.text ? "" : describe(path, "string");
    }
    // The content of bytes is not compared, only that it is given as a string.
    if (kind == "bytes") return json.isString() ? "" : describe(path, "bytes");
    if (kind == "vector") {
        if (!json.isArray() || json.size() != v.items.size()) return describe(path, "array");
        for (Json::ArrayIndex i = 0; i < json.size(); ++i) {
            std::string error =
                compareValue(*type.args[0], v.items[i], json[i], path + "[" + std::to_string(i) + "]");
            if (!error.empty()) return error;
        }
        return "";
    }
    if (kind == "map") {
        if (!json.isObject() || json.size() != v.entries.size()) return describe(path, "object");
        for (const auto& [key, item] : v.entries) {
            // JSON names are texts, so an integer key is looked up by its decimal form, -5 as
            // "-5".
            const std::string name = type.args[0]->kind == "string" ? key.text : std::to_string(key.integer);
            if (!json.isMember(name)) return describe(path, "missing key " + name);
            std::string error = compareValue(*type.args[1], item, json[name], path + "[" + name + "]");
            if (!error.empty()) return error;
        }
        return "";
    }
    return compareStruct(*type.structDesc, v, json, path);
}

}  // namespace

// ---- manifest -----------------------------------------------------------------------------

Manifest::Manifest(const std::string& path) {
    // A file that cannot be opened leaves the text empty, and parseJson then throws, so the
    // failure does not pass as a manifest without structs.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const Json::Value root = parseJson(text.str());
    // The value true carries no meaning: parseType only asks whether the name is present.
    for (const Json::Value& e : root["enums"]) enums_[e["name"].asString()] = true;
    for (const Json::Value& s : root["structs"]) {
        auto desc = std::make_unique<StructDesc>();
        desc->name = s["name"].asString();
        desc->json = s["json"].asBool();
        desc->text = s["text"].asBool();
        desc->listsFields = s["listsFields"].asBool();
        // Registered before the move below, which empties desc. The plain pointer stays valid when
        // structs_ grows, because only the owning pointers move and the described object stays
        // where it is.
        byName_[desc->name] = desc.get();
        structs_.push_back(std::move(desc));
    }
    // Types are resolved once every struct is known.
    for (Json::ArrayIndex i = 0; i < root["structs"].size(); ++i) {
        // The first loop added one description per entry in the same order, so index i finds the
        // same struct in structs_ as in the JSON.
        for (const Json::Value& f : root["structs"][i]["fields"]) {
            FieldDesc field;
            field.tag = f["tag"].asInt();
            field.name = f["name"].asString();
            field.typeName = f["type"].asString();
            field.type = parseType(field.typeName);
            field.defaultValue = f["default"];
            field.required = f["required"].asBool();
            field.always = f["always"].asBool();
            field.kept = f["kept"].asBool();
            field.secret = f["secret"].asBool();
            structs_[i]->fields.push_back(std::move(field));
        }
    }
}

// Throws for an unknown name instead of returning an empty description, so a misspelt struct name
// fails the test and does not check nothing. The reference is to an object owned by the manifest.
const StructDesc& Manifest::find(const std::string& name) const {
    const auto it = byName_.find(name);
    if (it == byName_.end()) throw std::runtime_error("no struct " + name + " in the manifest");
    return *it->second;
}

// Splits a type text recursively. "map<string,vector<int>>" gives kind "map" and the inner text
// "string,vector<int>", which is cut at its comma into two arguments. Pieces are not trimmed, so
// the text must hold no spaces.
std::shared_ptr<TypeDesc> Manifest::parseType(const std::string& text) const {
    auto type = std::make_shared<TypeDesc>();
    const auto open = text.find('<');
    if (open != std::string::npos) {
        type->kind = text.substr(0, open);
        const std::string inner = text.substr(open + 1, text.size() - open - 2);
        int depth = 0;
        size_t start = 0;
        for (size_t i = 0; i < inner.size(); ++i) {
            if (inner[i] == '<') ++depth;
            if (inner[i] == '>') --depth;
            // Only a comma outside all inner brackets separates arguments. In
            // "string,map<int,long>" the second comma is met at depth 1 and stays with the inner
            // map.
            if (inner[i] == ',' && depth == 0) {
                type->args.push_back(parseType(inner.substr(start, i - start)));
                start = i + 1;
            }
        }
        // The last argument has no comma after it, so it is added here. For a vector it is the
        // only one.
        type->args.push_back(parseType(inner.substr(start)));
    } else if (byName_.count(text)) {
        type->kind = "struct";
        // Only the pointer is taken. The fields of that struct may not be filled in yet, which
        // does no harm because nothing reads them during loading.
        type->structDesc = byName_.at(text);
    } else if (enums_.count(text)) {
        type->kind = "enum";
    } else {
        type->kind = text;
    }
    return type;
}

const Manifest& manifest() {
    // Read from disk at the first call and shared by later ones, so descriptions taken from it
    // stay valid for the rest of the run.
    static const Manifest instance(TAVRIN_IDL_MANIFEST);
    return instance;
}

// ---- values -------------------------------------------------------------------------------

int64_t ValueMaker::randomInteger(int64_t low, int64_t high) {
    // Mostly small numbers, which take the short encodings, sometimes any in the range.
    if (rng_() % 2) return std::uniform_int_distribution<int64_t>(std::max<int64_t>(low, -300), std::min<int64_t>(high, 300))(rng_);
    // Both bounds are included, so the extremes of a type can come up. The small case above is cut
    // to the same range, which gives an unsigned type 0 to 300 and no negative number.
    return std::uniform_int_distribution<int64_t>(low, high)(rng_);
}

std::string ValueMaker::randomText(bool anyByte) {
    // One text in eight has 300 bytes, too long for a one-byte length, so the four-byte form is
    // exercised. The others have 1 to 12. No text is empty, so a random one differs from the
    // default.
    const size_t size = rng_() % 8 == 0 ? 300 : 1 + rng_() % 12;
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        // Strings stay within 1..127 so that JSON parsers read back the same bytes; quotes,
        // backslashes, slashes and control bytes come often.
        static const char kSpecial[] = "\"\\/\t\n\x01\x1f";
        // Bytes fields may take any value, zero included. For strings, the "- 1" leaves out the
        // terminating zero of kSpecial, which would break the 1 to 127 range.
        if (anyByte) text += static_cast<char>(rng_() % 256);
        else if (rng_() % 4 == 0) text += kSpecial[rng_() % (sizeof kSpecial - 1)];
        else text += static_cast<char>(1 + rng_() % 127);
    }
    return text;
}

Value ValueMaker::randomValue(const TypeDesc& type) {
    Value v;
    const std::string& kind = type.kind;
    if (kind == "bool") v.integer = static_cast<int64_t>(rng_() % 2);
    else if (kind == "int" || kind == "enum") v.integer = randomInteger(INT32_MIN, INT32_MAX);
    else if (kind == "unsignedint") v.integer = randomInteger(0, UINT32_MAX);
    else if (kind == "long") v.integer = randomInteger(INT64_MIN, INT64_MAX);
    else if (kind == "double" || kind == "float") {
        // The exponent runs from -3 to 6, so magnitudes go from 0.001 to 1000000. Drawn from one
        // wide range, small numbers would hardly occur.
        const double magnitude = std::pow(10.0, static_cast<double>(rng_() % 10) - 3);
        v.number = std::uniform_real_distribution<double>(-magnitude, magnitude)(rng_);
        // Rounded to a float at once, so the value kept is the one the wire can carry and later
        // comparisons do not fail on lost digits.
        if (kind == "float") v.number = static_cast<float>(v.number);
    } else if (kind == "string") v.text = randomText(false);
    else if (kind == "bytes") v.text = randomText(true);
    else if (kind == "vector") {
        const size_t size = 1 + rng_() % 3;
        for (size_t i = 0; i < size; ++i) v.items.push_back(randomValue(*type.args[0]));
    } else if (kind == "map") {
        // The text key stands in for the real key's order. With the sign bit flipped, -5 becomes
        // 9223372036854775803 and 3 becomes 9223372036854775811. At a fixed width of 20 digits
        // their texts sort as the numbers do.
        std::map<std::string, std::pair<Value, Value>> byKey;  // orders and deduplicates
        const size_t size = 1 + rng_() % 3;
        for (size_t i = 0; i < size; ++i) {
            Value key = randomValue(*type.args[0]);
            char order[32];
            // Integer keys order numerically: bias them into an unsigned, fixed-width text.
            std::snprintf(order, sizeof order, "%020llu",
                          static_cast<unsigned long long>(key.integer) ^ (1ULL << 63));
            const std::string sortKey = type.args[0]->kind == "string" ? key.text : order;
            // A key drawn twice keeps its first value, so the result may have fewer entries than
            // size but has at least one.
            byKey.emplace(sortKey, std::make_pair(key, randomValue(*type.args[1])));
        }
        for (auto& [sortKey, entry] : byKey) v.entries.push_back(entry);
    } else {
        v = randomStruct(*type.structDesc);
    }
    return v;
}

// Draws again until the value would be written. For a bool that means the opposite of its default.
// Structs are accepted at the first draw, since they are written in any case.
Value ValueMaker::randomDiffering(const FieldDesc& field) {
    for (;;) {
        Value v = randomValue(*field.type);
        if (field.type->kind == "struct" || !isDefault(field, v)) return v;
    }
}

// About a third of the fields get their default, so one value mixes fields that are left out with
// fields that are written. Nested structs are mixed in the same way.
Value ValueMaker::randomStruct(const StructDesc& desc) {
    Value value;
    for (const FieldDesc& field : desc.fields) {
        value.fields.push_back(rng_() % 3 == 0 ? defaultValue(field) : randomDiffering(field));
    }
    return value;
}

// Recurses through defaultValue into nested structs, so a struct must not contain itself as a
// plain field, or this would not end.
Value ValueMaker::defaultStruct(const StructDesc& desc) {
    Value value;
    for (const FieldDesc& field : desc.fields) value.fields.push_back(defaultValue(field));
    return value;
}

// Texts, bytes, lists and maps fall through with an empty Value, which matches what isDefault
// takes as their default.
Value ValueMaker::defaultValue(const FieldDesc& field) {
    Value v;
    const std::string& kind = field.type->kind;
    if (kind == "bool") v.integer = field.defaultValue.asBool() ? 1 : 0;
    else if (isInteger(kind)) v.integer = field.defaultValue.asInt64();
    else if (kind == "double" || kind == "float") v.number = field.defaultValue.asDouble();
    else if (kind == "struct") v = defaultStruct(*field.type->structDesc);
    return v;
}

Bytes encodeModel(const StructDesc& desc, const Value& value, const EncodeOptions& options) {
    Stream os;
    // True marks the outermost struct, the only one to which dropTag applies.
    encodeStruct(os, desc, value, options, true);
    return os.copyBuffer();
}

// Models what resetting a used object leaves: fields for which keptByReset() holds stay as they
// were, the others go back to their defaults. It works on a copy, so the caller still has the
// value from before.
Value resetModel(const StructDesc& desc, const Value& value) {
    Value reset = value;
    for (size_t i = 0; i < desc.fields.size(); ++i) {
        if (!desc.fields[i].keptByReset()) reset.fields[i] = ValueMaker::defaultValue(desc.fields[i]);
    }
    return reset;
}

std::string compareJson(const StructDesc& desc, const Value& value, const Json::Value& json) {
    // The struct's name starts the path, so a mismatch reads as name, field, index or key, then
    // the reason. An empty result means agreement.
    return compareStruct(desc, value, json, desc.name);
}

Json::Value parseJson(const std::string& text) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    // newCharReader hands over ownership of the reader, so the unique_ptr frees it also when the
    // throw below leaves the function.
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
        // The message carries the whole text, because the parser's own errors give only positions
        // in it.
        throw std::runtime_error("bad JSON: " + errors + " in " + text);
    }
    return root;
}

}  // namespace protocol_test
