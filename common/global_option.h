#pragma once
// The process's configuration, read once at start-up from the JSON document (or, on the older
// login path, the cache and store keys from a text map), then only read.
//
// The token is a secret: GlobalOption has no text, JSON or log form, and no error message
// carries a value of the document.

#include <cstdint>
#include <map>
#include <string>

#include <json/value.h>

#include "common/strategy_option.h"
#include "framework/net/rz_endpoint.h"
#include "protocol/trade_account.h"
#include "store/rocks_config.h"

struct LogOption {
    std::string loglevel = "ERROR";  // upper-cased
    std::string logpath = ".";
    bool console = false;
};

// One service the data side calls: where, under which servant name, and whether through the
// HTTP envelope protocol.
struct ServiceEndpoint {
    bool is_set = false;  // given in the document; the login router fills only unset slots
    bool is_http = true;
    std::string servant;
    kiv::RZ_Endpoint endpoint;
};

struct EndpointOption {
    ServiceEndpoint login;
    ServiceEndpoint base;
    ServiceEndpoint kbar;
    ServiceEndpoint factor;
    uint32_t timeout_ms = 3000;  // no key sets it
    bool use_kiv_endpoints = false;
    bool force_intranet = false;
    bool auto_reconnect = false;

    bool parse(const Json::Value& root);
};

// The local cache's store serves the bars and factors a process reads again and again: its block
// cache holds about half a million bar rows, where the store's own default holds 65,000.
inline constexpr uint32_t kLocalCacheBlockCacheBytes = 64u << 20;

struct CacheOption {
    enum Mode : int32_t { kFile = 0, kSocketNamed = 1, kSocket = 2, kNone = 3 };

    CacheOption() { db.block_cache_size = kLocalCacheBlockCacheBytes; }

    int32_t mode = kFile;
    std::string path = "local_cache";
    std::string temp_path;  // the secondary store instance, named socket mode only
    int32_t port = 0;       // the download service, socket modes only
    int32_t data_failure_retry_times = 60;
    tsb::RocksConfig db;

    bool parse(const Json::Value& root);
    // The older login path: the same keys as text; errors carry code 14.
    bool parseMap(const std::map<std::string, std::string>& values);
};

struct GlobalOption {
    std::string user;
    std::string token;
    std::map<std::string, std::string> headers;  // the request context of service calls
    algo::UserRouter router;                     // the login router's answer
    LogOption log;
    EndpointOption endpoints;
    CacheOption cache;
    bool has_strategy = true;
    Tavrin::StrategyOption strategy;

    // Fills the object from the document; readStrategy selects the strategy section. Throws
    // std::logic_error "[ENO_SDK_CONFIG_JSON_PARSE_ERROR]..." on a bad document.
    bool parse(const Json::Value& root, bool readStrategy);
    // Fills the endpoint slots the document left open from the login router's answer, names
    // the data slots' servants and keeps the answer in `router`. Throws std::logic_error with
    // code 14 on an empty node or an entry that is no "servant@endpoint" text.
    void applyRouter(const algo::UserRouter& answer);
};

// "tcp|ssl|http|https -h HOST -p PORT ..." (the framework's command text); the HTTP words select
// the HTTP envelope. Time-out 60000 ms.
bool parseEndpointCommand(const std::string& text, bool& isHttp, kiv::RZ_Endpoint& endpoint);
// "[tcp://|ssl://|zog://|zogs://]HOST[:PORT]"; zog and zogs are the HTTP-carried forms of tcp and
// ssl (reported through isHttp when given). Port 80 for tcp, 443 for ssl when absent.
bool parseEndpointUrl(const std::string& text, kiv::RZ_Endpoint& endpoint, bool* isHttp = nullptr);
// An endpoint setting in either form: a text with a blank is a command, any other an address.
bool parseEndpointAny(const std::string& text, bool& isHttp, kiv::RZ_Endpoint& endpoint);
// A leading "~" replaced by HOME, else USERPROFILE, else HOMEDRIVE + HOMEPATH.
std::string expandHome(const std::string& path);
