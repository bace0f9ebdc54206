// Arbitrary text as an endpoint: parse either succeeds or raises the parse exception, and what
// parsed is written by toString in a form that parses back to the same endpoint. (The text
// omits a timeout of 0, and an absent -t keeps the endpoint's value, so it is read back over a
// copy.)

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "framework/net/rz_endpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    const std::string text(reinterpret_cast<const char*>(bytes), size);
    kiv::RZ_Endpoint endpoint;
    try {
        endpoint.parse(text);
    } catch (const kiv::RZ_EndpointParse_Exception&) {
        return 0;
    }
    const std::string written = endpoint.toString();
    kiv::RZ_Endpoint again = endpoint;
    try {
        again.parse(written);
    } catch (const kiv::RZ_EndpointParse_Exception&) {
        std::abort();  // our own text form must read back
    }
    if (again.toString() != written) std::abort();
    return 0;
}
