#pragma once
// Field-by-field equality and copy of the generated structs that list their fields (the
// `fields` attribute of tools/idlgen.py gives them a static forEachField). A field added to the
// definition is compared and copied without any edit here or at the callers.
//
//   if (!kiv::sameFields(stored, received)) apply(received);
//   kiv::copyFieldsExcept(received, stored, &Run::state);  // every field but `state`
//
// Floating-point fields compare bit for bit: a NaN equals the same NaN, and 0 and -0 differ, so
// equal records encode, convert and store alike. Nested records and the elements of lists and
// maps compare field by field too; a struct's `precision` counts where it reaches the encoding
// (the struct writes float or double values of its own, directly or in its lists and maps).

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

// One field's values, compared as sameFields compares them.
template <typename T>
bool sameFieldValue(const T& a, const T& b) {
    return struct_fields_detail::sameValue(a, b);
}

// Whether `member` is one of `members`: member pointers of one struct, of any field types.
template <typename Member, typename... Members>
constexpr bool isOneOf(Member member, Members... members) {
    const auto same = [member](auto other) {
        if constexpr (std::is_same_v<decltype(other), Member>) {
            return member == other;
        } else {
            return false;
        }
    };
    return (same(members) || ...);
}

// Copies every field of `from` into `to` but the members named. The precision byte is not a
// field and stays as it is: a caller whose copy must encode like `from` sets it too.
template <FieldListed T, typename... Members>
void copyFieldsExcept(const T& from, T& to, Members... left) {
    T::forEachField([&](const char*, auto member) {
        if (!isOneOf(member, left...)) to.*member = from.*member;
    });
}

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
