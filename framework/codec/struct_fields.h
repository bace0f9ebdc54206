#pragma once
// Field-by-field equality of the generated structs that list their fields (the `fields`
// attribute of tools/idlgen.py gives them a static forEachField). A field added to the
// definition is compared without any edit here or at the callers.
//
//   if (!kiv::sameFields(stored, received)) apply(received);
//
// Floating-point fields compare bit for bit: a NaN equals the same NaN, and 0 and -0 differ, so
// equal records encode, convert and store alike. Nested records and the elements of lists and
// maps compare field by field too; a struct's `precision` counts where it reaches the encoding
// (the struct has float or double fields of its own).

#include <bit>
#include <cstdint>
#include <map>
#include <type_traits>
#include <vector>

namespace kiv {

template <typename T>
concept FieldListed = requires { T::forEachField([](const char*, auto) {}); };

template <FieldListed T>
bool sameFields(const T& a, const T& b);

namespace struct_fields_detail {

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <typename T>
struct IsMap : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};

template <typename T>
bool sameValue(const T& a, const T& b) {
    if constexpr (std::is_same_v<T, double>) {
        return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
    } else if constexpr (std::is_same_v<T, float>) {
        return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
    } else if constexpr (FieldListed<T>) {
        return sameFields(a, b);
    } else if constexpr (IsVector<T>::value) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i) {
            if (!sameValue<typename T::value_type>(a[i], b[i])) return false;
        }
        return true;
    } else if constexpr (IsMap<T>::value) {
        if (a.size() != b.size()) return false;
        for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
            if (!(x->first == y->first) || !sameValue(x->second, y->second)) return false;
        }
        return true;
    } else {
        return a == b;
    }
}

}  // namespace struct_fields_detail

template <FieldListed T>
bool sameFields(const T& a, const T& b) {
    bool same = true;
    T::forEachField([&](const char*, auto member) {
        same = same && struct_fields_detail::sameValue(a.*member, b.*member);
    });
    if constexpr (T::kZelOwnPrecision) same = same && a.precision == b.precision;
    return same;
}

}  // namespace kiv
