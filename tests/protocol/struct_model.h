#pragma once
// An independent model of the generated structs, read from the generator's manifest: random
// field values, the bytes the struct rules give for them (written with the codec's primitive
// writes), and the JSON the struct must render for them.

#include <json/json.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "protocol/generic_struct.h"

namespace protocol_test {

struct StructDesc;

struct TypeDesc {
    // bool, int, unsignedint, long, float, double, string, bytes, vector, map, struct, enum
    std::string kind;
    std::vector<std::shared_ptr<TypeDesc>> args;
    const StructDesc* structDesc = nullptr;
};

struct FieldDesc {
    int tag = 0;
    std::string name;
    std::string typeName;  // as the manifest spells it
    std::shared_ptr<TypeDesc> type;
    Json::Value defaultValue;
    bool required = false;
    bool always = false;
    bool kept = false;  // a required field resetDefault leaves alone
    bool secret = false;

    // Written at every write, whatever its value.
    bool alwaysWritten() const { return required || always || type->kind == "struct"; }
    // Left alone by resetDefault.
    bool keptByReset() const {
        return type->kind == "struct" || always || kept || (required && type->kind == "enum");
    }
};

struct StructDesc {
    std::string name;
    bool json = false;
    bool text = false;
    bool listsFields = false;  // the `fields` attribute: forEachField and kiv::sameFields
    std::vector<FieldDesc> fields;
};

struct Value {
    int64_t integer = 0;  // bool, int, unsigned int, long, enum
    double number = 0;    // float, double
    std::string text;     // string, bytes
    std::vector<Value> items;                         // vector elements
    std::vector<std::pair<Value, Value>> entries;     // map entries, ascending keys
    std::vector<Value> fields;                        // struct fields, in declaration order
};

class Manifest {
public:
    explicit Manifest(const std::string& path);

    const std::vector<std::unique_ptr<StructDesc>>& structs() const { return structs_; }
    const StructDesc& find(const std::string& name) const;

private:
    std::shared_ptr<TypeDesc> parseType(const std::string& text) const;

    std::vector<std::unique_ptr<StructDesc>> structs_;
    std::map<std::string, const StructDesc*> byName_;
    std::map<std::string, bool> enums_;
};

// The manifest of every generated struct, read once.
const Manifest& manifest();

class ValueMaker {
public:
    explicit ValueMaker(uint64_t seed) : rng_(seed) {}

    // Each optional field takes a random value different from its default, or its default.
    Value randomStruct(const StructDesc& desc);
    static Value defaultStruct(const StructDesc& desc);
    static Value defaultValue(const FieldDesc& field);

private:
    Value randomValue(const TypeDesc& type);
    Value randomDiffering(const FieldDesc& field);
    int64_t randomInteger(int64_t low, int64_t high);
    std::string randomText(bool anyByte);

    std::mt19937_64 rng_;
};

struct EncodeOptions {
    int dropTag = -1;            // leave this top-level field out
    bool injectUnknown = false;  // add fields of undeclared tags to every struct body
};

// The bytes of a struct body as the struct rules give them.
Bytes encodeModel(const StructDesc& desc, const Value& value, const EncodeOptions& options = {});

// The value after resetDefault.
Value resetModel(const StructDesc& desc, const Value& value);

// Checks a parsed JSON form against the value; returns what differs, or an empty text.
std::string compareJson(const StructDesc& desc, const Value& value, const Json::Value& json);

Json::Value parseJson(const std::string& text);

}  // namespace protocol_test
