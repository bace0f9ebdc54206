#pragma once
// Who may send each event id into a session server's intake: any session, or only a platform
// service (and code in process, which publishes without the intake). The session server refuses
// from every other session an id whose sender is `platform`, before anything is published.
//
//   kiv::installEventSenders(&algo::catalogueSenderOf);    // once at start-up, by the catalogue
//   if (kiv::senderOf(event->getEName()) == kiv::EventSender::platform) ...
//
// The framework's own ids (below 100) answer from the framework: a session may send what the
// remote event client sends (EN_SUBSCRIBE, EN_HEART_BEAT, EN_ATTACH, EN_SUBSCRIBE_BAT_REQ,
// EN_ATTACH_BAT_REQ). Every other id answers from the installed table, and `platform` when none
// is installed or the table has no entry for it: an id nobody listed is never a user's to send.
// Any thread; the table is read through an atomic pointer.

#include <cstdint>

namespace kiv {

enum class EventSender : uint8_t {
    platform,    // platform-service sessions only: notices, answers, settlement orders
    anySession,  // any session: requests, a strategy process's in-events
};

// The sender of each id of an application's catalogue.
using EventSenderTable = EventSender (*)(int32_t eventId);

// The table of ids from 100 up; again replaces it, nullptr removes it.
void installEventSenders(EventSenderTable table) noexcept;

EventSender senderOf(int32_t eventId) noexcept;

}  // namespace kiv
