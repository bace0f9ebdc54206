#pragma once
// Typed access to an event's parts: its payload, its request or response envelope, or (for a
// type standing on another event type) that type's payload.
//
//   algo::Account& account = kiv::getObject<algo::Account>(*event);
//   kiv::setObject(*event, account);
//   KIV_CLOG("logic", info) << kiv::toSimpleString<algo::Account>(*event) << std::endl;
//
// A failed access (the event has no part of that type, or copying or rendering it fails) is
// written as the event core's two error lines and raised as std::runtime_error carrying the
// original text: the standard base exception cannot carry a text on this platform.

#include <exception>
#include <string>
#include <typeinfo>

#include "framework/event/event.h"

namespace kiv {

enum class TypedAccess { Get, Set, SimpleString };

namespace typed_access_detail {

std::string demangledName(const std::type_info& type);

template <typename T>
std::string className() {
    if constexpr (requires { T::staticClassName(); }) {
        return T::staticClassName();
    } else {
        return demangledName(typeid(T));
    }
}

// Writes the failure lines of the operation and raises std::runtime_error with the text.
[[noreturn]] void fail(TypedAccess operation, const Event& event, const std::string& className,
                       const char* what);

template <typename T, typename Operation>
decltype(auto) guarded(TypedAccess operation, Event& event, Operation&& body) {
    try {
        return body(dynamic_cast<T&>(event));
    } catch (const std::exception& error) {
        fail(operation, event, className<T>(), error.what());
    }
}

}  // namespace typed_access_detail

// The event's part of type T, valid while the event lives.
template <typename T>
T& getObject(Event& event) {
    return typed_access_detail::guarded<T>(TypedAccess::Get, event,
                                           [](T& part) -> T& { return part; });
}

// Copies the value into the event's part of type T; the rest of the event stays as it was.
template <typename T>
void setObject(Event& event, const T& value) {
    typed_access_detail::guarded<T>(TypedAccess::Set, event, [&value](T& part) { part = value; });
}

// The JSON text of a struct with every "password" member left out, at any depth.
std::string jsonWithoutPasswords(const std::string& json);

// "base:" + the event's text + ",detail:" + the JSON text of its T part, for log lines.
template <typename T>
std::string toSimpleString(Event& event) {
    return typed_access_detail::guarded<T>(TypedAccess::SimpleString, event, [&event](T& part) {
        return "base:" + event.toString() + ",detail:" +
               jsonWithoutPasswords(part.writeToJsonString());
    });
}

}  // namespace kiv
