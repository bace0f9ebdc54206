// Arbitrary bytes as an incoming event frame: the id at tag 1 picks the type as the frame
// reader does (or, when it names no type, the first byte picks one from the catalogue), then
// decode runs over the whole input, and what it decoded is encoded and decoded again. Codec
// errors are the expected answer to bad bytes; anything else is a finding.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "framework/codec/zel_exception.h"
#include "framework/codec/zel_stream.h"
#include "framework/event/event_factory.h"
#include "framework/event/event_log.h"
#include "protocol/event_types.h"
#include "protocol/typed_event_ids.h"

namespace {

constexpr const auto& kTypedIds = algo::kTypedEventIds;

kiv::EventFactory* factory() {
    static kiv::EventFactory* instance = [] {
        kiv::setEventLogWriter(nullptr);  // unknown ids would only fill the logs
        algo::registerCatalogueEvents();
        return kiv::EventFactory::getInstance();
    }();
    return instance;
}

kiv::EventPtr eventFor(const char* data, size_t size) {
    int32_t id = 0;
    try {
        kiv::ZelInputStream is(data, size);
        is.read(id, 1, true);
    } catch (const kiv::ZelException&) {
    }
    kiv::EventPtr event = factory()->createObject(id);
    if (event) return event;
    const uint8_t pick = size > 0 ? static_cast<uint8_t>(data[0]) : 0;
    return factory()->createObject(kTypedIds[pick % std::size(kTypedIds)]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    const char* data = reinterpret_cast<const char*>(bytes);
    kiv::EventPtr event = eventFor(data, size);
    try {
        event->decode(data, size);
    } catch (const kiv::ZelException&) {
        return 0;
    }
    event->enableContext();
    const std::vector<char> again = event->encode();
    kiv::EventPtr copy = factory()->createObject(event->getEName());
    if (!copy) copy = eventFor(again.data(), again.size());
    try {
        copy->decode(again.data(), again.size());
    } catch (const kiv::ZelException&) {
    }
    return 0;
}
