/*
 * Gives a proxy either a built-in protocol or a binary request and response pair whose response
 * parser carries the larger reply bound.
 */
#include "data/refdata/service_protocol.h"

#include "framework/rpc/base_packet.h"
#include "framework/rpc/servant_proxy.h"

namespace Tavrin {

void setDataServiceProtocol(kiv::ServantProxy& proxy, bool http) {
    if (http) {
        proxy.setProtocol(2, 5);
        return;
    }
    kiv::ProxyProtocol protocol;
    protocol.requestFunc = &kiv::ProxyProtocol::binaryRequest;
    protocol.responseFunc = kiv::ProxyProtocol::binaryResponseWithin(kDataServiceMaxReply);
    proxy.setProxyProtocol(protocol, 0);
}

}  // namespace Tavrin
