// Arbitrary bytes as an event header alone: readFrom succeeds or raises a codec exception; what
// it read is written, read again and must be the same header, and renders as JSON.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "framework/codec/zel_exception.h"
#include "framework/event/event_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    kiv::EventInfo header;
    try {
        kiv::ZelInputStream is(bytes, size);
        header.readFrom(is);
    } catch (const kiv::ZelException&) {
        return 0;
    }
    kiv::ZelOutputStream<kiv::BufferWriterString> os;
    header.writeTo(os);
    kiv::EventInfo again;
    try {
        kiv::ZelInputStream is(os.buffer, os.length);
        again.readFrom(is);
    } catch (const kiv::ZelException&) {
        std::abort();  // our own encoding must read back
    }
    kiv::ZelOutputStream<kiv::BufferWriterString> os2;
    again.writeTo(os2);
    if (std::string(os.buffer, os.length) != std::string(os2.buffer, os2.length)) std::abort();
    header.writeToJsonString();
    return 0;
}
