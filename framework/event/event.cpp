/*
 * Builds the subscription key strings and gives Event its header-only encoding, its one-time
 * context and its log text. Names come from EventFactory, so a key made from an id depends on the
 * name hooks set at that moment.
 */
#include "framework/event/event.h"

#include "framework/event/event_factory.h"

namespace kiv {

std::string makeTagClientKey(const std::string& tag, uint32_t clientId) {
    return tag + "#" + std::to_string(clientId);
}

std::string makeAnyTagClientKey() {
    return makeTagClientKey(std::string(), 0);
}

std::string makeSubscribeKey(const std::string& name, const std::string& tag, uint32_t clientId) {
    return name + "@" + makeTagClientKey(tag, clientId);
}

std::string makeSubscribeKey(int32_t id, const std::string& tag, uint32_t clientId) {
    return makeSubscribeKey(EventFactory::getInstance()->getName(id), tag, clientId);
}

Event::Event(const std::string& tag) {
    header_.tag = tag;
}

Event::~Event() = default;

std::vector<char> Event::encode() {
    ZelOutputStream<BufferWriterVector> os;
    header_.writeTo(os);
    return os.takeBuffer();
}

void Event::decode(const char* data, size_t length) {
    ZelInputStream is(data, length);
    header_.readFrom(is);
}

bool Event::takeContext(std::vector<char>& headerBytes) {
    if (!withContext_) return false;
    const bool hasContext = !header_.seqId.empty() || !header_.extendParam.empty();
    // The qualified call yields the header bytes alone; a virtual one would run an event type's
    // full encode. The flag is cleared only afterwards, so a throw here leaves the context armed.
    if (hasContext) headerBytes = Event::encode();
    withContext_ = false;
    return hasContext;
}

std::string Event::getName() const {
    return EventFactory::getInstance()->getName(header_.eName);
}

std::string Event::toString() const {
    return getName() + ":" + header_.writeToJsonString() + ",clientId=" + std::to_string(clientId_);
}

}  // namespace kiv
