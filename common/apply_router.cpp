// The routing half of start-up: the login router's answer names where this user's data services
// live; only slots the configuration left open take it.

#include <stdexcept>

#include "common/eno_codes.h"
#include "common/global_option.h"
#include "framework/util/rz_util.h"

namespace {

// One data service per row: its three alternative router keys, its two servant names and, as a
// pointer to member, the endpoint that applyRouter fills.
struct RouterSlot {
    const char* what;  // the word of the parse error
    const char* intranetKey;
    const char* kivKey;
    const char* plainKey;
    const char* httpServant;
    const char* binaryServant;
    ServiceEndpoint EndpointOption::*slot;
};

const RouterSlot kDataSlots[] = {
    {"base", "intranet_base_endpoint", "kiv_base_endpoint", "base_endpoint", "quant_base_server",
     "algo.FactorTsbReadServer.AssistObj", &EndpointOption::base},
    {"kbar", "intranet_kbar_endpoint", "kiv_kbar_endpoint", "kbar_endpoint", "quant_kbar_server",
     "algo.KBarReadServer.KBarObj", &EndpointOption::kbar},
    {"factor", "intranet_data_endpoint", "kiv_data_endpoint", "data_endpoint", "quant_fct_server",
     "algo.FactorTsbReadServer.FDataServerObj", &EndpointOption::factor},
};

constexpr int32_t kRouterSlotTimeoutMs = 3000;
constexpr int kMaxPort = 65535;

// The first node with endpoints wins. The last fallback is returned even when empty, so the caller
// has to check; the reference points into the answer.
const algo::NodeConfig& chooseDataNode(const algo::UserRouter& answer) {
    if (!answer.backTestNode.endpoints.empty()) return answer.backTestNode;
    if (!answer.strategyNode.endpoints.empty()) return answer.strategyNode;
    return answer.srNode;
}

[[noreturn]] void throwEndpointParse(const RouterSlot& slot, const std::string& value) {
    Tavrin::throwEno(Tavrin::ENO_PARAM_UNVALID,
                     std::string("Module [login] parse ") + slot.what + " end point fail, ep[" + value + "]");
}

// The router is outside input: a command text the endpoint parser refuses, or a port it lets
// through out of range, is the same parse error as a value without '@'.
kiv::RZ_Endpoint parseRoutedEndpoint(const RouterSlot& slot, const std::string& value) {
    // Exactly two pieces are required, and only the one after '@' is parsed.
    const std::vector<std::string> pieces = kiv::RZ_Util::split(value, "@");
    if (pieces.size() != 2) throwEndpointParse(slot, value);
    kiv::RZ_Endpoint endpoint;
    endpoint.setTimeout(kRouterSlotTimeoutMs);
    try {
        endpoint.parse(pieces[1]);
    } catch (const std::exception&) {
        throwEndpointParse(slot, value);
    }
    // Port 65535 passes and 70000 is refused; 0 is let through.
    if (endpoint.getPort() < 0 || endpoint.getPort() > kMaxPort) throwEndpointParse(slot, value);
    return endpoint;
}

const algo::NodeConfig& chooseStrategyNode(const algo::UserRouter& answer, int32_t kind) {
    if (kind == Tavrin::StrategyOption::kBackTest) return answer.backTestNode;
    if (kind == Tavrin::StrategyOption::kLive) return answer.srNode;
    return answer.strategyNode;
}

// Host, port and kbar text are all taken from the same side, so the two networks never mix. An
// empty public host selects the intranet side even when it is not forced.
void applyStrategyRoute(const algo::NodeConfig& node, bool forceIntranet, Tavrin::StrategyOption& strategy) {
    const bool intranet = forceIntranet || node.publicHost.empty();
    const std::string& host = intranet ? node.intranetHost : node.publicHost;
    const int32_t port = intranet ? node.intranetPort : node.publicPort;
    const std::string& kbarText = intranet ? node.intranetProtocol : node.publicProtocol;
    if (!strategy.has_strategy_endpoint) {
        strategy.strategy_endpoint.setHost(host);  // sets the IPv6 flag for a host with ':'
        strategy.strategy_endpoint.setPort(port);
        strategy.strategy_endpoint.setType(kiv::RZ_Endpoint::TCP);
        strategy.has_strategy_endpoint = true;
    }
    // Checked apart from the strategy endpoint: a configuration that set only one of the two still
    // gets the other from the router.
    if (!strategy.has_kbar_endpoint) {
        parseEndpointUrl(kbarText, strategy.kbar_endpoint);
        strategy.has_kbar_endpoint = true;
    }
}

}  // namespace

void GlobalOption::applyRouter(const algo::UserRouter& answer) {
    const algo::NodeConfig& node = chooseDataNode(answer);
    if (node.endpoints.empty()) {
        Tavrin::throwEno(Tavrin::ENO_PARAM_UNVALID,
                         "Module [login] get remote config info fail, router info is empty");
    }
    for (const RouterSlot& slot : kDataSlots) {
        // force_intranet outranks use_kiv_endpoints when both are set.
        const char* key = endpoints.force_intranet      ? slot.intranetKey
                          : endpoints.use_kiv_endpoints ? slot.kivKey
                                                        : slot.plainKey;
        ServiceEndpoint& target = endpoints.*slot.slot;
        const auto entry = node.endpoints.find(key);
        // A missing key is no error and leaves the slot as it was. A slot already set is skipped
        // before parsing, so a malformed router value for it cannot fail the start-up.
        if (entry == node.endpoints.end() || target.is_set) continue;
        target.endpoint = parseRoutedEndpoint(slot, entry->second);
        target.is_set = true;
        // This compares pointers, not text, which works because key was copied from this same row.
        // With neither flag set, kbar is looked up as "kbar_endpoint", becomes HTTP and gets the
        // servant "quant_kbar_server" below.
        target.is_http = key == slot.plainKey;
    }
    // A separate pass, because slots skipped above need a servant too; theirs follows the is_http
    // they already had.
    for (const RouterSlot& slot : kDataSlots) {
        ServiceEndpoint& target = endpoints.*slot.slot;
        target.servant = target.is_http ? slot.httpServant : slot.binaryServant;
    }
    // The strategy's node is picked by its kind alone and may differ from the data node.
    if (has_strategy) {
        applyStrategyRoute(chooseStrategyNode(answer, strategy.kind), endpoints.force_intranet, strategy);
    }
    router = answer;
}
