#pragma once
// The base of every event: an intrusive reference count, the header, and three fields that
// never leave the process (the addressed client and whether the next encode carries the
// header as context). Events are created by type id through kiv::EventFactory and travel as
// EventPtr handles; they are never copied.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <typeinfo>
#include <vector>

#include "framework/base/rz_handle.h"
#include "framework/event/event_info.h"
#include "framework/event/event_log.h"

namespace kiv {

class Event;
using EventPtr = RZ_AutoPtr<Event>;

// Subscription keys: "<tag>#<client id>" and "<event name>@<tag>#<client id>".
std::string makeTagClientKey(const std::string& tag, uint32_t clientId);
std::string makeAnyTagClientKey();
std::string makeSubscribeKey(const std::string& name, const std::string& tag, uint32_t clientId);
std::string makeSubscribeKey(int32_t id, const std::string& tag, uint32_t clientId);

class Event : public RZ_HandleBase {
  public:
    // A bare event: header defaults (eName 1) with the given tag. Event types set their own id
    // after this (kiv::EventInheritImp).
    explicit Event(const std::string& tag = std::string());
    ~Event() override;

    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // The header's bytes alone; a default header gives none. Event types override these with
    // the full form (context, id, base, payload) and call the base forms directly.
    virtual std::vector<char> encode();
    // Replaces the whole header from its bytes; the local fields stay as they are.
    virtual void decode(const char* data, size_t length);

    int32_t getEName() const noexcept { return header_.eName; }
    std::string& getTag() noexcept { return header_.tag; }
    const std::string& getTag() const noexcept { return header_.tag; }
    void setTag(const std::string& tag) { header_.tag = tag; }
    std::string& getUserId() noexcept { return header_.userId; }
    const std::string& getUserId() const noexcept { return header_.userId; }
    void setUserId(const std::string& userId) { header_.userId = userId; }
    bool hasUserId() const noexcept { return !header_.userId.empty(); }
    std::string& getResName() noexcept { return header_.resName; }
    const std::string& getResName() const noexcept { return header_.resName; }
    void setResName(const std::string& resName) { header_.resName = resName; }
    int64_t getSendTime() const noexcept { return header_.sendTime; }
    void setSendTime(int64_t ms) noexcept { header_.sendTime = ms; }
    std::string& getSeqId() noexcept { return header_.seqId; }
    const std::string& getSeqId() const noexcept { return header_.seqId; }
    void setSeqId(const std::string& seqId) { header_.seqId = seqId; }
    std::map<std::string, std::string>& getExtendParam() noexcept { return header_.extendParam; }
    const std::map<std::string, std::string>& getExtendParam() const noexcept {
        return header_.extendParam;
    }
    void setServant(const std::string& servant) { header_.extendParam["SERVANT"] = servant; }
    EventInfo& getHeader() noexcept { return header_; }
    const EventInfo& getHeader() const noexcept { return header_; }

    // The client (session) an event came from or is addressed to. Client id 0 counts as none
    // only on an event that never had one: once set, the mark stays through setClientId(0), so
    // an event from a session never passes for an in-process one. The mark is never encoded.
    uint32_t getClientId() const noexcept { return clientId_; }
    bool hasClientId() const noexcept { return hasClientId_; }
    void setClientId(uint32_t clientId) noexcept {
        clientId_ = clientId;
        if (clientId != 0) hasClientId_ = true;
    }
    // The id of a session, marked even when it is 0 (the session server's stamp).
    void markClientId(uint32_t clientId) noexcept {
        clientId_ = clientId;
        hasClientId_ = true;
    }
    // Back to an in-process event, for one that is reused.
    void clearClientId() noexcept {
        clientId_ = 0;
        hasClientId_ = false;
    }
    // The id and its mark, as the other event holds them (an answer to a request).
    void copyClientId(const Event& from) noexcept {
        clientId_ = from.clientId_;
        hasClientId_ = from.hasClientId_;
    }

    // Arms the context: the next encode also carries the header at tag 0 when its seqId or
    // extendParam has content.
    void enableContext() noexcept { withContext_ = true; }
    void armHeader() noexcept { enableContext(); }  // the frame writer's name for it
    bool contextEnabled() const noexcept { return withContext_; }

    std::string getName() const;
    std::string getTagClientKey() const { return makeTagClientKey(header_.tag, clientId_); }
    // "<name>:<header JSON>,clientId=<unsigned client id>"
    std::string toString() const;

    // Result of a response event: ret becomes the code, msg the text or, when the text is
    // empty, the result code's message. Raises std::bad_cast, logging nothing, on any event
    // that is no response.
    void setRsp(int32_t code, const std::string& text);
    bool isReqOrRsp() const;

    // Typed access: the event as one of its struct parts (its payload, its request or response
    // envelope, or the payload of a type it stands on). A failed access (no part of that type,
    // or a failing copy or text) writes the two error lines of the event interface and raises
    // std::runtime_error with the original text. The free forms kiv::getObject, kiv::setObject
    // and kiv::toSimpleString below are the same path.
    //
    //   algo::Account& account = event->getObject<algo::Account>();
    //   event->setObject(account);
    //   KIV_CLOG("logic", info) << event->toSimpleString<algo::Account>() << std::endl;
    //
    // The part of type T, valid while the event lives.
    template <typename T>
    T& getObject();
    template <typename T>
    const T& getObject() const {
        return const_cast<Event*>(this)->getObject<T>();
    }
    // Copies the value into the part of type T; on failure the event is left unchanged.
    template <typename T>
    void setObject(const T& value);
    // "base:" + toString() + ",detail:" + the JSON text of the T part without "password"
    // members, for log lines.
    template <typename T>
    std::string toSimpleString();

  protected:
    void setEName(int32_t id) noexcept { header_.eName = id; }
    // For an event type that makes its struct parts on first access (from a form it shares with
    // other events): every typed access calls fillParts first once this was set.
    void setLazyParts() noexcept { lazyParts_ = true; }
    virtual void fillParts() {}

  public:
    // Typed access's step before it reads or writes a part; nothing for most events.
    void readyParts() {
        if (lazyParts_) fillParts();
    }

  protected:
    // For the full encode: the header bytes to send as context this time, or nothing. The flag
    // is cleared either way, after the bytes were made.
    bool takeContext(std::vector<char>& headerBytes);

  private:
    EventInfo header_;
    bool hasClientId_ = false;
    uint32_t clientId_ = 0;
    bool withContext_ = true;
    bool lazyParts_ = false;
};

namespace typed_access_detail {

enum class Operation { Get, Set, SimpleString };

std::string demangledName(const std::type_info& type);

// The struct's dotted name ("algo.Account"), else its C++ name.
template <typename T>
std::string className() {
    if constexpr (requires { T::staticClassName(); }) {
        return T::staticClassName();
    } else {
        return demangledName(typeid(T));
    }
}

// Writes the operation's two failure lines and raises std::runtime_error with the text.
[[noreturn]] void fail(Operation operation, const Event& event, const std::string& className,
                       const char* what);

// The part of type T, as dynamic_cast finds it. Events of one dynamic type hold it at one
// distance from their Event part, so each thread keeps its last cast (per T) keyed by the
// dynamic type and where the Event part sits in the whole object; a repeat skips the search,
// which for a payload beside Event walks the whole hierarchy.
template <typename T>
T& partOf(Event& event) {
    struct LastCast {
        const std::type_info* type = nullptr;
        std::ptrdiff_t eventAt = 0;  // the Event part, from the start of the whole object
        std::ptrdiff_t partAt = 0;   // the T part, from the Event part
    };
    thread_local LastCast last;
    const std::type_info* const type = &typeid(event);
    char* const self = reinterpret_cast<char*>(&event);
    const std::ptrdiff_t eventAt = self - static_cast<char*>(dynamic_cast<void*>(&event));
    if (last.type == type && last.eventAt == eventAt) return *reinterpret_cast<T*>(self + last.partAt);
    T& part = dynamic_cast<T&>(event);
    last = LastCast{type, eventAt, reinterpret_cast<char*>(&part) - self};
    return part;
}

template <typename T, typename Body>
decltype(auto) guarded(Operation operation, Event& event, Body&& body) {
    try {
        event.readyParts();
        return body(partOf<T>(event));
    } catch (const std::exception& error) {
        fail(operation, event, className<T>(), error.what());
    }
}

}  // namespace typed_access_detail

// The JSON text of a struct with every "password" member left out, at any depth.
std::string jsonWithoutPasswords(const std::string& json);

template <typename T>
T& Event::getObject() {
    return typed_access_detail::guarded<T>(typed_access_detail::Operation::Get, *this,
                                           [](T& part) -> T& { return part; });
}

template <typename T>
void Event::setObject(const T& value) {
    typed_access_detail::guarded<T>(typed_access_detail::Operation::Set, *this,
                                    [&value](T& part) { part = value; });
}

template <typename T>
std::string Event::toSimpleString() {
    return typed_access_detail::guarded<T>(
        typed_access_detail::Operation::SimpleString, *this, [this](T& part) {
            return "base:" + toString() +
                   ",detail:" + jsonWithoutPasswords(part.writeToJsonString());
        });
}

template <typename T>
T& getObject(Event& event) {
    return event.getObject<T>();
}

template <typename T>
void setObject(Event& event, const T& value) {
    event.setObject(value);
}

template <typename T>
std::string toSimpleString(Event& event) {
    return event.toSimpleString<T>();
}

}  // namespace kiv
