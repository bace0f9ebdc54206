#pragma once
// The protocol of the data services' proxies (login router, reference data, bars, factors).
// Their replies are larger than the RPC runtime's default frame bound allows: the reference
// data of a whole market is about 20 MB in one reply. Every other proxy keeps the default.

#include <cstdint>

namespace kiv {
class ServantProxy;
}

namespace Tavrin {

inline constexpr uint32_t kDataServiceMaxReply = 209715200;

// The HTTP-carried envelope with five connections, or binary frames whose replies may be up to
// kDataServiceMaxReply bytes (the bound is checked before anything is allocated). A proxy that
// already has its protocol keeps it (the communicator shares one proxy per text).
void setDataServiceProtocol(kiv::ServantProxy& proxy, bool http);

}  // namespace Tavrin
