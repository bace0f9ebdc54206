/*
 * Turns the configuration document into the process's options: logging, user and token, service
 * endpoints, cache and, on request, the strategy. GlobalOption::parse drives this and hands the
 * same document to each part in turn. Cache and store keys can also come from a text map, so their
 * readers are templates over two sources with the same methods, each supplying its own error code.
 * Defaults are set before the reads. A missing user or token, a malformed endpoint or a malformed
 * cache address throws.
 */
#include "common/global_option.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "common/eno_codes.h"
#include "common/json_read.h"
#include "framework/util/rz_util.h"

namespace {

using Tavrin::throwEno;
namespace config = Tavrin::config;

const char* const kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/86.0.4240.111 Safari/537.36 Tavrin/2.2.102";

const std::string kCommandFormatError =
    "Config [broker] format error\n" + std::string(12, ' ') +
    "Format \"tcp|ssl|http|https -h [HOST] -p [PORT]\"";
// Differs from kCommandFormatError only in its indent. This one is for a command whose first word
// was recognised but whose remainder or port was refused.
const std::string kCommandParseError =
    "Config [broker] format error\n" + std::string(24, ' ') +
    "Format \"tcp|ssl|http|https -h [HOST] -p [PORT]\"";
const std::string kUrlFormatError =
    "Config [broker] format error\n" + std::string(12, ' ') + "Format \"[[ssl|tcp]://][HOST]:[PORT]\"";
const std::string kFileModeError = "Config [cache] file mode without any filepath";
const std::string kSocketModeError =
    "Config [cache] socket mode need format socket://[socket][/file_name]";

constexpr int kServiceTimeoutMs = 60000;
constexpr int kMaxPort = 65535;

// find_first_of calls memchr once per character of the text; configuration texts are read often
// enough for that to show.
bool hasAnyOf(const std::string& text, std::string_view characters) {
    return std::any_of(text.begin(), text.end(), [characters](char c) {
        return std::any_of(characters.begin(), characters.end(), [c](char wanted) { return c == wanted; });
    });
}

// Searching backwards from position 0 can match only at the start, so the rest of the text is not
// scanned.
bool startsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// A port is 1 to 65535 written in decimal digits only ("80x" and "70000" are refused).
bool readPort(const std::string& text, int32_t& port) {
    // The length limit comes before the conversion: five digits are at most 99999, so std::stoi
    // cannot overflow. Leading zeros count towards it, so "00080" is 80 but "000080" is refused.
    // `port` is written only on success.
    if (!kiv::RZ_Util::isDigits(text) || text.size() > 5) return false;
    const int value = std::stoi(text);
    if (value < 1 || value > kMaxPort) return false;
    port = value;
    return true;
}

// A cache name becomes a directory under the temp cache: one plain path component only.
bool isSafeCacheName(const std::string& name) {
    // "." and ".." consist of allowed characters, so the loop below would let them through.
    if (name.empty() || name == "." || name == "..") return false;
    for (const char c : name) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                             (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!allowed) return false;
    }
    return true;
}

// The document and the older text map answer the same questions; the readers below work on
// either through these two sources.
class JsonSource {
  public:
    explicit JsonSource(const Json::Value& root) : root_(root) {}
    bool text(config::TopKey key, std::string& out) const { return config::readMember(root_, key, out); }
    void readInt(config::TopKey key, int32_t& out) const { config::readMember(root_, key, out); }
    void readUInt(config::TopKey key, uint32_t& out) const { config::readMember(root_, key, out); }
    void readUInt64(config::TopKey key, uint64_t& out) const { config::readMember(root_, key, out); }
    // Lets the shared readers throw under the code of their input: this one for the document,
    // ENO_PARAM_UNVALID for the text map.
    int32_t errorCode() const { return Tavrin::ENO_SDK_CONFIG_JSON_PARSE_ERROR; }
    void readStore(tsb::RocksConfig& db) const { tsb::RocksConfig::parse(root_.json(), db); }

  private:
    const config::Top root_;
};

class MapSource {
  public:
    // Keeps a reference, so the map must outlive this object; the callers here use it only as a
    // temporary within one call.
    explicit MapSource(const std::map<std::string, std::string>& values) : values_(values) {}
    bool text(config::Key key, std::string& out) const {
        // Looks up the bare name without its section, which equals the full path for the top-level
        // keys read here. A missing entry leaves `out` as it was, so a default set earlier
        // survives.
        const auto found = values_.find(key.name());
        if (found == values_.end()) return false;
        out = found->second;
        return true;
    }
    void readInt(config::Key key, int32_t& out) const { read(key, out); }
    void readUInt(config::Key key, uint32_t& out) const { read(key, out); }
    void readUInt64(config::Key key, uint64_t& out) const {
        std::string value;
        if (text(key, value)) out = kiv::RZ_Util::fromString<unsigned long long>(value);
    }
    int32_t errorCode() const { return Tavrin::ENO_PARAM_UNVALID; }
    void readStore(tsb::RocksConfig& db) const { tsb::RocksConfig::parseMap(values_, db); }

  private:
    template <typename T>
    void read(config::Key key, T& out) const {
        std::string value;
        if (text(key, value)) out = kiv::RZ_Util::fromString<T>(value);
    }

    const std::map<std::string, std::string>& values_;
};

// Sets each default and then lets the source replace it, so earlier values of these fields are
// lost. Fields not named here, such as sync and block_cache_size, keep theirs.
template <typename Source>
void readStoreKeys(const Source& source, tsb::RocksConfig& db) {
    db.disable_wal = false;
    db.skip_stats_update_on_db_open = true;
    db.wal_size_limit_mb = 256;

    db.write_buffer_size = 2097152;
    source.readUInt("write_buffer_size", db.write_buffer_size);
    // Read through a local of the type the source takes, then converted to the field's own type; 0
    // when the key is absent.
    uint32_t dbWriteBuffer = 0;
    source.readUInt("db_write_buffer_size", dbWriteBuffer);
    db.db_write_buffer_size = dbWriteBuffer;
    db.target_file_size_base = 67108864;
    source.readUInt64("target_file_size_base", db.target_file_size_base);
    int32_t multiplier = 2;
    source.readInt("target_file_size_multiplier", multiplier);
    db.target_file_size_multiplier = multiplier;
    db.max_bytes_for_level_base = 1073741824;
    source.readUInt64("max_bytes_for_level_base", db.max_bytes_for_level_base);
    db.max_bytes_for_level_multiplier = 10;
    source.readInt("max_bytes_for_level_multiplier", db.max_bytes_for_level_multiplier);
    db.max_open_files = 800;
    source.readInt("max_open_files", db.max_open_files);
}

// "socket://PORT" (the process that owns the cache) or "socket://PORT/NAME" (a client of it
// with its own secondary store instance).
template <typename Source>
void applySocketCache(const Source& source, const std::string& rest, CacheOption& cache) {
    const int32_t code = source.errorCode();
    // Must come before the mode settings at the end, which overrule some of the values it writes.
    source.readStore(cache.db);
    // "9100" is a port alone and selects kSocket; "9100/alpha" goes to the other branch and gives
    // port 9100 and a temp_path ending in "temp_cache/alpha".
    if (kiv::RZ_Util::isDigits(rest)) {
        if (!readPort(rest, cache.port)) throwEno(code, kSocketModeError);
        cache.path = expandHome("~/.quant/local_cache");
        cache.mode = CacheOption::kSocket;
    } else {
        const std::vector<std::string> pieces = kiv::RZ_Util::split(rest, "/");
        // The count is tested first, so both pieces exist when they are read.
        if (pieces.size() != 2 || !readPort(pieces[0], cache.port) || !isSafeCacheName(pieces[1])) {
            throwEno(code, kSocketModeError);
        }
        cache.path = expandHome("~/.quant/local_cache");
        cache.temp_path = expandHome("~/.quant/temp_cache/") + pieces[1];
        cache.mode = CacheOption::kSocketNamed;
    }
    tsb::RocksConfig& db = cache.db;
    db.create_if_missing = true;
    // The named form above fills temp_path, which makes it the mark of a client with a secondary
    // instance.
    if (!cache.temp_path.empty()) {
        db.read_only = true;
        db.open_read_only = true;
        db.secondary_path = cache.temp_path;
        // RocksDB expects a secondary instance to keep its files open, since the primary may
        // delete them, so this replaces the default or configured limit.
        db.max_open_files = -1;
    } else {
        db.read_only = false;
        // The document path has already turned sync on but the text map path has not; setting it
        // here makes both agree for the cache's owner.
        db.sync = true;
        db.open_read_only = false;
    }
}

// Chooses the cache mode from the prefix of the "cache" value. Store keys are read when the key is
// absent and for the file and socket forms, but not for "none" or an unrecognised value.
template <typename Source>
void readCache(const Source& source, CacheOption& cache) {
    std::string value;
    if (!source.text("cache", value)) {
        source.readStore(cache.db);
    } else if (startsWith(value, "file://")) {
        cache.path = value.substr(7);
        if (cache.path.empty()) throwEno(source.errorCode(), kFileModeError);
        source.readStore(cache.db);
        cache.path = expandHome(cache.path);
    } else if (startsWith(value, "socket://")) {
        applySocketCache(source, value.substr(9), cache);
    } else if (value == "none") {
        cache.mode = CacheOption::kNone;
    }
    // Any other value is ignored: the local cache and the store's own defaults stay.
    source.readInt("data_failure_retry_times", cache.data_failure_retry_times);
}

// Ties a document key to the slot it fills, given as a pointer to member, and to the two servant
// names readService chooses between.
struct ServiceKey {
    ServiceEndpoint EndpointOption::*slot;
    config::TopKey key;
    const char* httpServant;
    const char* plainServant;
};

// The login slot is not listed because its key is chosen at run time in EndpointOption::parse.
const ServiceKey kServiceKeys[] = {
    {&EndpointOption::base, "base_broker", "quant_base_server", "algo.FactorTsbReadServer.AssistObj"},
    {&EndpointOption::kbar, "kbar_broker", "quant_kbar_server", "algo.KBarReadServer.KBarObj"},
    {&EndpointOption::factor, "factor_broker", "quant_fct_server",
     "algo.FactorTsbReadServer.FDataServerObj"},
};

void readService(config::Top root, config::TopKey key, const char* httpServant,
                 const char* plainServant, ServiceEndpoint& slot) {
    std::string text;
    // An absent key leaves the slot untouched with is_set false, which keeps it open for the login
    // router's answer.
    if (!config::readMember(root, key, text)) return;
    parseEndpointAny(text, slot.is_http, slot.endpoint);
    // Must follow the parsing, which decides is_http.
    slot.servant = slot.is_http ? httpServant : plainServant;
    // Set last, so an address that throws does not mark the slot as given.
    slot.is_set = true;
}

}  // namespace

// Every return is true; a bad command throws. The first word sets the transport and isHttp, and
// the framework's parser reads the rest.
bool parseEndpointCommand(const std::string& text, bool& isHttp, kiv::RZ_Endpoint& endpoint) {
    endpoint.setTimeout(kServiceTimeoutMs);
    std::string command;
    if (startsWith(text, "ssl")) {
        endpoint.setType(kiv::RZ_Endpoint::SSL);
        command = text;
        isHttp = false;
    } else if (startsWith(text, "tcp")) {
        endpoint.setType(kiv::RZ_Endpoint::TCP);
        command = text;
        isHttp = false;
    } else if (startsWith(text, "https")) {
        // Tested before "http", which is also a prefix of "https": the other order would turn the
        // command's first word into "tcps".
        endpoint.setType(kiv::RZ_Endpoint::SSL);
        // The framework's parser is handed only its own transport words, so "https -h HOST -p 443"
        // becomes "ssl -h HOST -p 443".
        command = "ssl" + text.substr(5);
        isHttp = true;
    } else if (startsWith(text, "http")) {
        endpoint.setType(kiv::RZ_Endpoint::TCP);
        command = "tcp" + text.substr(4);
        isHttp = true;
    } else {
        throwEno(Tavrin::ENO_SDK_CONFIG_JSON_PARSE_ERROR, kCommandFormatError);
    }
    try {
        endpoint.parse(command);
    } catch (const std::exception&) {
        // The parser's exception is replaced by a fixed text, so nothing from the setting reaches
        // the message.
        throwEno(Tavrin::ENO_SDK_CONFIG_JSON_PARSE_ERROR, kCommandParseError);
    }
    // An endpoint without a usable port cannot be called.
    if (endpoint.getPort() < 1 || endpoint.getPort() > kMaxPort) {
        throwEno(Tavrin::ENO_SDK_CONFIG_JSON_PARSE_ERROR, kCommandParseError);
    }
    return true;
}

bool parseEndpointUrl(const std::string& text, kiv::RZ_Endpoint& endpoint, bool* isHttp) {
    struct Scheme {
        const char* prefix;
        int type;
        bool http;
    };
    static const Scheme kSchemes[] = {{"ssl://", kiv::RZ_Endpoint::SSL, false},
                                      {"tcp://", kiv::RZ_Endpoint::TCP, false},
                                      {"zog://", kiv::RZ_Endpoint::TCP, true},
                                      {"zogs://", kiv::RZ_Endpoint::SSL, true}};
    endpoint.setTimeout(kServiceTimeoutMs);
    // An address without a listed scheme is plain tcp and not HTTP-carried.
    int type = kiv::RZ_Endpoint::TCP;
    bool http = false;
    std::string rest = text;
    for (const Scheme& scheme : kSchemes) {
        if (startsWith(text, scheme.prefix)) {
            type = scheme.type;
            http = scheme.http;
            rest = text.substr(std::char_traits<char>::length(scheme.prefix));
            break;
        }
    }
    // HOST or HOST:PORT; colons at either end count as nothing, as empty pieces are dropped.
    const size_t first = rest.find_first_not_of(':');
    const size_t last = rest.find_last_not_of(':');
    // A text of colons alone becomes empty here and is refused below for want of a host.
    const std::string trimmed = first == std::string::npos ? std::string() : rest.substr(first, last - first + 1);
    const size_t colon = trimmed.find(':');
    // Without a colon the count is npos, which takes the whole text as the host.
    std::string host = trimmed.substr(0, colon);
    int32_t port = type == kiv::RZ_Endpoint::SSL ? 443 : 80;
    bool valid = !host.empty() && !hasAnyOf(host, " \t\r\n/");
    if (valid && colon != std::string::npos) {
        // Runs of ':' between the pieces are one separator too.
        const std::string portText = trimmed.substr(trimmed.find_first_not_of(':', colon));
        // The trimmed text does not end in a colon, so portText has at least one character.
        // "HOST:80:90" leaves "80:90", which is no port.
        valid = readPort(portText, port);
    }
    if (!valid) throwEno(Tavrin::ENO_SDK_CONFIG_JSON_PARSE_ERROR, kUrlFormatError);
    // Type, host and port are stored only after all checks, so a refused address changes nothing
    // but the time-out.
    endpoint.setType(type);
    endpoint.setHost(host);
    endpoint.setPort(port);
    if (isHttp != nullptr) *isHttp = http;
    return true;
}

bool parseEndpointAny(const std::string& text, bool& isHttp, kiv::RZ_Endpoint& endpoint) {
    // Blanks at the ends count too: "HOST:80" with a trailing blank is read as a command and
    // refused for its first word.
    if (hasAnyOf(text, " \t\r\n")) {
        return parseEndpointCommand(text, isHttp, endpoint);
    }
    return parseEndpointUrl(text, endpoint, &isHttp);
}

std::string expandHome(const std::string& path) {
    if (path.empty() || path[0] != '~') return path;
    std::string home;
    // A variable that is set but empty still counts as found, and the later ones are not tried.
    if (const char* value = std::getenv("HOME")) {
        home = value;
    } else if (const char* profile = std::getenv("USERPROFILE")) {
        home = profile;
    } else {
        const char* drive = std::getenv("HOMEDRIVE");
        const char* homePath = std::getenv("HOMEPATH");
        // A std::string must not be built from a null pointer, so an unset variable counts as
        // empty. With both unset, "~/x" becomes "/x".
        home = std::string(drive ? drive : "") + (homePath ? homePath : "");
    }
    return home + path.substr(1);
}

bool EndpointOption::parse(const Json::Value& document) {
    const config::Top root(document);
    // "login_endpoint" takes precedence; "broker" is read only when the former is absent.
    const config::TopKey loginKey =
        config::findMember(root, "login_endpoint") ? config::TopKey("login_endpoint") : config::TopKey("broker");
    readService(root, loginKey, "quant_login_server", "algo.LoginRouterServer.LoginRouterObj", login);
    for (const ServiceKey& service : kServiceKeys) {
        readService(root, service.key, service.httpServant, service.plainServant, this->*service.slot);
    }
    bool useKiv = false;
    if (config::readMember(root, "use_kiv", useKiv)) use_kiv_endpoints = !useKiv;
    config::readMember(root, "force_intranet", force_intranet);
    config::readMember(root, "conn_fail_retry", auto_reconnect);
    // Both keys set the same field, and this one is read last, so it wins when the document has
    // both.
    config::readMember(root, "auto_reconnect", auto_reconnect);
    return true;
}

bool CacheOption::parse(const Json::Value& root) {
    readCache(JsonSource(root), *this);
    return true;
}

bool CacheOption::parseMap(const std::map<std::string, std::string>& values) {
    readCache(MapSource(values), *this);
    return true;
}

bool tsb::RocksConfig::parse(const Json::Value& root, RocksConfig& config) {
    // readStoreKeys does not touch sync, so it is turned on here; parseMap leaves it as the caller
    // had it.
    config.sync = true;
    readStoreKeys(JsonSource(root), config);
    return true;
}

bool tsb::RocksConfig::parseMap(const std::map<std::string, std::string>& values, RocksConfig& config) {
    readStoreKeys(MapSource(values), config);
    return true;
}

bool GlobalOption::parse(const Json::Value& document, bool readStrategy) {
    // Comes first because the look-ups that follow need an object.
    config::requireObject(document, "document");
    const config::Top root(document);
    if (config::readMember(root, "loglevel", log.loglevel)) log.loglevel = kiv::RZ_Util::upper(log.loglevel);
    config::readMember(root, "logpath", log.logpath);
    config::readMember(root, "console", log.console);

    // User and token have no usable default, so their absence ends the parse. The log options read
    // above are already stored by then.
    if (!config::readMember(root, "user", user)) {
        throwEno(Tavrin::ENO_SDK_CONFIG_JSON_PARSE_ERROR, "Config [user] not exist");
    }
    headers["X-GUID"] = user;
    headers["User-Agent"] = kUserAgent;
    if (!config::readMember(root, "token", token)) {
        throwEno(Tavrin::ENO_SDK_CONFIG_JSON_PARSE_ERROR, "Config [token] not exist");
    }

    // Endpoints come before the cache, so with errors in both the endpoint error is the one
    // thrown.
    endpoints.parse(document);
    cache.parse(document);
    if (readStrategy) {
        strategy.parse(document);
    } else {
        // The field starts as true, so skipping the strategy has to be recorded.
        has_strategy = false;
    }
    return true;
}
