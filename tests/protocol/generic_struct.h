#pragma once
// Every generated struct behind one interface, so that tests driven by the generator's
// manifest can decode, copy, reset, encode and render any of them by name.

#include <functional>
#include <string>
#include <vector>

#include "framework/codec/struct_fields.h"
#include "framework/codec/zel_stream.h"
#include "framework/util/rz_json.h"

namespace protocol_test {

using Bytes = std::vector<char>;

// The three buffer writers, which must produce the same bytes.
enum class Writer { Plain, Vector, String };

struct StructEntry {
    std::string name;             // "algo::Quote"
    std::string className;        // className() of an object
    std::string staticClassName;  // "algo.Quote"
    // Decodes `bytes` into a fresh object, passes it through `step` (nothing, copy, reset...)
    // and encodes the result with `writer`; the step "fresh" encodes a new object instead.
    std::function<Bytes(const Bytes& bytes, const std::string& step, Writer writer)> reencode;
    // Decodes `first`, reads `second` into the same object and encodes the result.
    std::function<Bytes(const Bytes& first, const Bytes& second)> overwrite;
    // Decodes `bytes` and writes the object into an empty vector output; true when the output
    // was sized once, from the struct's size bound, and never grew.
    std::function<bool(const Bytes& bytes)> fitsSizeBound;
    // The object's JSON tree rendered by the framework's writer, and writeToJsonString; empty
    // functions for a struct without them.
    std::function<std::string(const Bytes&)> jsonTree;
    std::function<std::string(const Bytes&)> jsonString;
    // For a struct that lists its fields: kiv::sameFields of the two decoded objects, and the
    // names forEachField gives, in its order.
    std::function<bool(const Bytes& first, const Bytes& second)> sameFields;
    std::vector<std::string> fieldNames;
};

const std::vector<StructEntry>& allStructs();
const StructEntry& structEntry(const std::string& name);

template <typename W, typename T>
Bytes encodeWith(const T& value) {
    kiv::ZelOutputStream<W> os;
    value.writeTo(os);
    return os.copyBuffer();
}

template <typename T>
Bytes encode(const T& value, Writer writer = Writer::Vector) {
    switch (writer) {
        case Writer::Plain: return encodeWith<kiv::BufferWriter>(value);
        case Writer::String: return encodeWith<kiv::BufferWriterString>(value);
        default: return encodeWith<kiv::BufferWriterVector>(value);
    }
}

template <typename T>
T decode(const Bytes& bytes) {
    T value;
    kiv::ZelInputStream is(bytes.data(), bytes.size());
    value.readFrom(is);
    return value;
}

// Steps: "" none, "copy" copy construction, "assign" copy assignment over a filled object,
// "move" move construction, "reset" resetDefault.
template <typename T>
T applyStep(const T& decoded, const std::string& step) {
    if (step == "copy") return T(decoded);
    if (step == "assign") {
        T target = decoded;
        target.resetDefault();
        target = decoded;
        return target;
    }
    if (step == "move") {
        T source = decoded;
        return T(std::move(source));
    }
    if (step == "reset") {
        T target = decoded;
        target.resetDefault();
        return target;
    }
    return decoded;
}

template <typename T>
StructEntry makeEntry(const char* name) {
    StructEntry entry;
    entry.name = name;
    entry.className = T().className();
    entry.staticClassName = T::staticClassName();
    entry.reencode = [](const Bytes& bytes, const std::string& step, Writer writer) {
        if (step == "fresh") return encode(T(), writer);
        return encode(applyStep(decode<T>(bytes), step), writer);
    };
    entry.fitsSizeBound = [](const Bytes& bytes) {
        const T value = decode<T>(bytes);
        kiv::ZelOutputStream<kiv::BufferWriterVector> os;
        value.writeTo(os);
        const uint64_t sized = value.zelSizeBound() + kiv::kZelBoundSlack;
        return os.length <= sized && (os.capacity == sized || (os.length == 0 && sized == 0));
    };
    entry.overwrite = [](const Bytes& first, const Bytes& second) {
        T value = decode<T>(first);
        kiv::ZelInputStream is(second.data(), second.size());
        value.readFrom(is);
        return encode(value);
    };
    if constexpr (requires(const T& t) { t.writeToJson(); }) {
        entry.jsonTree = [](const Bytes& bytes) {
            return kiv::RZ_Json::toText(decode<T>(bytes).writeToJson());
        };
    }
    if constexpr (requires(const T& t) { t.writeToJsonString(); }) {
        entry.jsonString = [](const Bytes& bytes) { return decode<T>(bytes).writeToJsonString(); };
    }
    if constexpr (kiv::FieldListed<T>) {
        entry.sameFields = [](const Bytes& first, const Bytes& second) {
            return kiv::sameFields(decode<T>(first), decode<T>(second));
        };
        T::forEachField([&entry](const char* field, auto) { entry.fieldNames.emplace_back(field); });
    }
    return entry;
}

}  // namespace protocol_test
