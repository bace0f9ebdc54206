/*
 * Resolves an object name to sets of active and inactive endpoint records and keeps them current.
 * A name with '@' brings its endpoints along and is parsed on the spot; another name is asked of
 * the locator. refresh starts a query when none is pending, onDispatch turns the reply into a
 * callback_ method, and answered or failed passes it on to doEndpoints or onQueryFailure, which
 * fix the time of the next query. init has to run before refresh, since it stores the locator and
 * name the query uses. Changes reach the subclass through onEndpointsChanged and onEndpointsReady.
 */
#include "framework/rpc/query_ep_base.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "framework/log/rz_log.h"
#include "framework/net/kiv_exception.h"
#include "framework/rpc/communicator.h"
#include "framework/rpc/endpoint_selection.h"
#include "framework/util/rz_util.h"

namespace kiv {

namespace {

// Line ends count as blanks when a piece is trimmed, but transportFollows skips only spaces and
// tabs.
constexpr const char* kBlanks = " \r\n\t";

std::string trimBlanks(const std::string& text) {
    auto begin = text.find_first_not_of(kBlanks);
    // Text made only of blanks ends here; substr with npos as its start would throw
    // std::out_of_range.
    if (begin == std::string::npos) return "";
    return text.substr(begin, text.find_last_not_of(kBlanks) - begin + 1);
}

// Does a transport name follow position `at`, after blanks?
bool transportFollows(const std::string& text, size_t at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    // The caller passes i + 1, which is at most text.size(), so this unsigned subtraction cannot
    // wrap.
    if (text.size() - at < 3) return false;
    std::string word = text.substr(at, 3);
    // tolower is undefined for negative values, so a char is made unsigned before the call.
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return word == "tcp" || word == "udp" || word == "ssl";
}

// The set id of a piece: after its last " -s ", trimmed, up to the first blank.
std::string setIdOf(const std::string& piece) {
    // The option needs a blank on both sides. For "tcp -h h1 -p 80 -s a.b.1 -t 3000" the text
    // after it is "a.b.1 -t 3000", and the cut at the first blank leaves "a.b.1".
    auto at = piece.rfind(" -s ");
    if (at == std::string::npos) return "";
    std::string rest = trimBlanks(piece.substr(at + 4));
    return rest.substr(0, rest.find(' '));
}

// The size check comes first because std::equal with three iterators reads as many elements of b
// as a has.
bool sameKeys(const std::set<EndpointRecord>& a, const std::set<EndpointRecord>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

void EndpointF::readFrom(ZelInputStream& is) {
    // Optional fields missing from the stream keep what they held, so a reused record must start
    // from its defaults.
    resetDefault();
    is.read(host, 0, true);
    is.read(port, 1, true);
    is.read(timeout, 2, true);
    is.read(type, 3, true);
    // writeTo leaves out the fields from here on when they are zero or empty, so their absence is
    // normal.
    is.read(grid, 4, false);
    is.read(reserved5, 5, false);
    is.read(reserved6, 6, false);
    is.read(setName, 7, false);
    is.read(qos, 8, false);
    is.read(reserved9, 9, false);
    // Tag 10 is skipped here as in writeTo. The numbers identify the fields on the wire, so both
    // methods must keep the same ones.
    is.read(weight, 11, false);
    is.read(weightType, 12, false);
    is.read(authType, 13, false);
}

// With an empty answer, setObjName gets no endpoints for a name without '@'. Such a lookup stays
// not valid until the locator delivers endpoints or has failed often enough.
std::string AppCache::get(const std::string& /*name*/, const std::string& /*domain*/) {
    std::lock_guard<std::mutex> lock(mutex_);
    return "";  // no cache file in this system
}

// The result matters little to the lookup: setEndPointToCache ignores it.
int AppCache::set(const std::string& /*name*/, const std::string& /*value*/,
                  const std::string& /*domain*/) {
    std::lock_guard<std::mutex> lock(mutex_);
    return path_.empty() ? -1 : 0;
}

// "tcp -h a -p 1: udp -h b -p 2" splits at index 13, because "udp" follows the colon and its
// blank. The result is "tcp -h a -p 1" and " udp -h b -p 2", the last one with its leading blank.
std::vector<std::string> splitEndpointTexts(const std::string& text) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != ':' || !transportFollows(text, i + 1)) continue;
        std::string piece = trimBlanks(text.substr(start, i - start));
        // A text that begins with ':' before a transport name gives an empty first piece, which is
        // dropped.
        if (!piece.empty()) pieces.push_back(piece);
        start = i + 1;
    }
    std::string last = text.substr(start);  // the last piece is kept as it stands
    if (!last.empty()) pieces.push_back(last);
    return pieces;
}

// Only what the endpoint grammar would take from the record's text form, with a port a client
// can connect to: anything else would replace working endpoints with ones nothing can reach.
bool endpointFromLocator(const EndpointF& record, EndpointRecord& out) {
    // Checked before the text form is made: a 10 kB host is refused without being copied around.
    if (record.port < 1 || !RZ_Endpoint::isKnownTransport(record.type) || !RZ_Endpoint::isValidHost(record.host)) {
        return false;
    }
    RZ_Endpoint endpoint;
    endpoint.init(record.host, record.port, record.timeout, record.type, record.grid, record.qos,
                  boundedWeight(record.weight), static_cast<unsigned int>(record.weightType),
                  record.authType);
    endpoint.setWeight(boundedWeight(record.weight));  // init turns unweighted ones to -1
    endpoint.setIPv6(record.host.find(':') != std::string::npos);
    // Tested last, because it judges the finished endpoint with its bounded weight and IPv6 flag.
    // On refusal `out` is left untouched.
    if (!endpoint.readsBack()) return false;
    out = EndpointRecord(endpoint, record.setName);
    return true;
}

// ---- locator answers ----------------------------------------------------------------------

namespace {

// Where an operation's endpoint lists sit in its answer. In the two-list operations tag 0 holds
// the locator's own result code, so the lists start later.
struct AnswerLayout {
    const char* operation;
    uint8_t activeTag;  // 0: a single list at tag 0 (findObjectById)
    uint8_t inactiveTag;
};

// The row index is the slot used by both switches in onDispatch, so rows and cases must stay in
// the same order. The list tags follow the arguments: the group query sends only the name at tag
// 1, so its lists are at 2 and 3; the set query also sends a set at tag 2, which moves them to 3
// and 4.
constexpr AnswerLayout kAnswers[] = {
    {"findObjectById", 0, 0},
    {"findObjectById4All", 2, 3},
    {"findObjectById4Any", 2, 3},
    {"findObjectByIdInSameGroup", 2, 3},
    {"findObjectByIdInSameSet", 3, 4},
    {"findObjectByIdInSameStation", 3, 4},
};

[[noreturn]] void overloadingIncorrect(const std::string& name) {
    throw std::runtime_error(name + "() overloading incorrect.");
}

}  // namespace

// Finds the operation by name, decodes the whole answer and only then calls the matching callback,
// so a read that throws leaves the callback uncalled. Returns -3 for an unknown operation, the
// call's own result if that is not 0, and otherwise 0.
int QueryFPrxCallback::onDispatch(ReqMessagePtr message) {
    const std::string& operation = message->request.funcName;
    auto layout = std::find_if(std::begin(kAnswers), std::end(kAnswers),
                               [&](const AnswerLayout& a) { return operation == a.operation; });
    if (layout == std::end(kAnswers)) return -3;
    const size_t slot = static_cast<size_t>(layout - std::begin(kAnswers));
    const BasePacket& answer = *message->response;
    // This is the result of the call itself, apart from the locator's code read below. On failure
    // the buffer is not decoded and no response context is set.
    if (answer.ret != 0) {
        switch (slot) {
            case 0: callback_findObjectById_exception(answer.ret); break;
            case 1: callback_findObjectById4All_exception(answer.ret); break;
            case 2: callback_findObjectById4Any_exception(answer.ret); break;
            case 3: callback_findObjectByIdInSameGroup_exception(answer.ret); break;
            case 4: callback_findObjectByIdInSameSet_exception(answer.ret); break;
            default: callback_findObjectByIdInSameStation_exception(answer.ret); break;
        }
        return answer.ret;
    }
    ZelInputStream is(answer.buffer.data(), answer.buffer.size());
    int32_t code = 0;
    std::vector<EndpointF> active, inactive;
    if (slot == 0) {
        is.read(active, 0, true);
    } else {
        is.read(code, 0, true);
        is.read(active, layout->activeTag, true);
        is.read(inactive, layout->inactiveTag, true);
    }
    responseContext_ = &answer.context;
    // Holds a reference to the member pointer and clears it on every way out, including a callback
    // that throws. Otherwise the pointer would outlive the message it points into.
    struct Clear {
        const std::map<std::string, std::string>*& context;
        ~Clear() { context = nullptr; }
    } clear{responseContext_};
    switch (slot) {
        case 0: callback_findObjectById(active); break;
        case 1: callback_findObjectById4All(code, active, inactive); break;
        case 2: callback_findObjectById4Any(code, active, inactive); break;
        case 3: callback_findObjectByIdInSameGroup(code, active, inactive); break;
        case 4: callback_findObjectByIdInSameSet(code, active, inactive); break;
        default: callback_findObjectByIdInSameStation(code, active, inactive); break;
    }
    return 0;
}

// The reference is into the message being dispatched, so a callback that needs the context later
// must copy it.
const std::map<std::string, std::string>& QueryFPrxCallback::currentResponseContext() {
    if (responseContext_ == nullptr) throw RZ_Exception("cann't get response context");
    return *responseContext_;
}

// QueryEpBase does not override this pair, so it throws on a findObjectById answer. refresh itself
// asks only for the group and set operations.
void QueryFPrxCallback::callback_findObjectById(const std::vector<EndpointF>&) {
    overloadingIncorrect("callback_findObjectById");
}
void QueryFPrxCallback::callback_findObjectById_exception(int32_t) {
    overloadingIncorrect("callback_findObjectById_exception");
}
// For one two-list operation, defines the throwing defaults of QueryFPrxCallback and the
// QueryEpBase overrides that forward to answered or failed under the operation's name. A new
// operation also needs its declarations, a row in kAnswers and a case in both switches.
// findObjectById is not listed because its callback takes a single list and no code.
#define KIV_LOCATOR_DEFAULTS(Op)                                                                 \
    void QueryFPrxCallback::callback_##Op(int32_t, const std::vector<EndpointF>&,               \
                                          const std::vector<EndpointF>&) {                      \
        overloadingIncorrect("callback_" #Op);                                                   \
    }                                                                                            \
    void QueryFPrxCallback::callback_##Op##_exception(int32_t) {                                 \
        overloadingIncorrect("callback_" #Op "_exception");                                      \
    }                                                                                            \
    void QueryEpBase::callback_##Op(int32_t ret, const std::vector<EndpointF>& active,          \
                                    const std::vector<EndpointF>& inactive) {                   \
        answered(#Op, ret, active, inactive);                                                    \
    }                                                                                            \
    void QueryEpBase::callback_##Op##_exception(int32_t ret) { failed(#Op, ret); }
KIV_LOCATOR_DEFAULTS(findObjectById4All)
KIV_LOCATOR_DEFAULTS(findObjectById4Any)
KIV_LOCATOR_DEFAULTS(findObjectByIdInSameGroup)
KIV_LOCATOR_DEFAULTS(findObjectByIdInSameSet)
KIV_LOCATOR_DEFAULTS(findObjectByIdInSameStation)
#undef KIV_LOCATOR_DEFAULTS

// ---- the lookup ---------------------------------------------------------------------------

QueryEpBase::QueryEpBase(Communicator* communicator, bool firstNetThread, Clock nowMs)
    : communicator_(communicator), firstNetThread_(firstNetThread), nowMs_(std::move(nowMs)) {
    // Calling an empty std::function throws, so a missing clock is replaced before anything reads
    // the time.
    if (!nowMs_) nowMs_ = [] { return rpcNowMs(); };  // the client's clock seam
    setNetThreadProcess(true);
}

void QueryEpBase::init(const std::string& objectName, const std::string& locator,
                       const std::string& setName) {
    KIV_FLOG(kLogKiv) << "[QueryEpBase::init sObjName:" << objectName << ",sLocator:" << locator
                      << ",setName:" << setName << "]" << std::endl;
    // Both are stored before setObjName runs, because it checks locator_ and builds the cache key
    // from setName_.
    locator_ = locator;
    setName_ = setName;
    setObjName(objectName);
}

// Lookups made from different sets get separate cache domains: locator "L" in division "a.b.1"
// gives "L_a.b.1".
std::string QueryEpBase::cacheDomain() const {
    if (communicator_ != nullptr && communicator_->setEnabled())
        return locator_ + "_" + communicator_->setDivision();
    return locator_;
}

// The same object asked for under different sets gets different keys, such as "App.Obj" and
// "App.Obj:a.b.1".
std::string QueryEpBase::cacheKey() const {
    return setName_.empty() ? objectName_ : objectName_ + ":" + setName_;
}

// "App.Obj#2@tcp -h h1 -p 80" becomes a direct lookup: objectName_ is "App.Obj" and the text after
// '@' is the active list. Without '@' both lists come from the cache.
void QueryEpBase::setObjName(const std::string& name) {
    std::string activeText, inactiveText;
    auto at = name.find('@');
    if (at != std::string::npos) {
        objectName_ = name.substr(0, at);
        activeText = name.substr(at + 1);
        direct_ = true;
        // A direct name is valid at once, even if none of its endpoints parses, because refresh
        // does nothing for it and no answer would ever change this.
        valid_ = true;
    } else {
        direct_ = false;
        valid_ = false;
        objectName_ = name;
        // The locator must itself be given with endpoints, since nothing else could look it up.
        if (locator_.find('@') == std::string::npos) {
            KIV_FLOG(kLogError) << "[QueryEpBase::setObjName locator is not valid,_locator:"
                                << locator_ << "]" << std::endl;
            throw KivRegistryException("locator is not valid,_locator:" + locator_);
        }
    }
    // The part from '#' on is cut before cacheKey is used and before any query, so both see the
    // plain object name.
    objectName_ = objectName_.substr(0, objectName_.find('#'));
    if (!direct_) {
        activeText = AppCache::getInstance()->get(cacheKey(), cacheDomain());
        inactiveText = AppCache::getInstance()->get("inactive_" + cacheKey(), cacheDomain());
    }
    setEndpoints(activeText, active_);
    setEndpoints(inactiveText, inactive_);
    // Cached endpoints make the lookup usable without a locator answer. onEndpointsReady is not
    // called on this path; the subclass hears only of the change.
    if (!active_.empty()) valid_ = true;
    if (!active_.empty() || !inactive_.empty()) onEndpointsChanged(active_, inactive_);
}

void QueryEpBase::setEndpoints(const std::string& text, std::set<EndpointRecord>& out) {
    if (text.empty()) return;
    bool first = true;
    bool sameType = true;
    unsigned int firstType = 0;
    for (const std::string& piece : splitEndpointTexts(text)) {
        RZ_Endpoint endpoint;
        try {
            endpoint.parse(piece);
        } catch (const std::exception&) {
            KIV_FLOG(kLogError) << "[QueryEpBase::setEndpoints parse error,objname:" << objectName_
                                << ",endpoint:" << piece << "]" << std::endl;
            // A piece that cannot be parsed costs only itself; it also has no say in the weight
            // mode.
            continue;
        }
        if (first) {
            firstType = endpoint.getWeightType();
            first = false;
        } else if (endpoint.getWeightType() != firstType) {
            sameType = false;
        }
        // A direct name drops the set id. For cached text it is taken from the " -s " that
        // setEndPointToCache appends.
        out.insert(EndpointRecord(endpoint, direct_ ? "" : setIdOf(piece)));
    }
    // Weighted mode needs every parsed piece to have type 1: types 1,1 give 1, while 1,0 or no
    // parsed piece give 0.
    weightMode_ = (!first && sameType && firstType == 1) ? 1 : 0;
}

void QueryEpBase::refresh() {
    if (direct_) return;
    const int64_t now = nowMs_();
    // A query without an answer would block all later ones, so an overdue one is counted as failed
    // here. A query sent at 0 has its deadline at 5000; a refresh at 5001 fails it, and the next
    // query waits for the retry time.
    if (requesting_ && deadline_ < now) onQueryFailure(0);
    if (requesting_ || now < nextRefresh_) return;
    // Set before the query goes out, because an answer or a failure clears it; setting it
    // afterwards could mark a finished query as still pending.
    requesting_ = true;
    deadline_ = now + kQueryTimeout;
    KIV_FLOG(kLogKiv) << "[QueryEpBase::refresh," << objectName_ << "]" << std::endl;
    const bool bySet = (communicator_ != nullptr && communicator_->setEnabled()) || !setName_.empty();
    ZelOutputStream<BufferWriterVector> os;
    os.write(objectName_, 1);
    if (bySet) {
        // The set the object was asked for wins over the communicator's own division.
        std::string set = setName_.empty() && communicator_ != nullptr ? communicator_->setDivision()
                                                                       : setName_;
        os.write(set, 2);
    }
    // Exceptions stop here instead of reaching the code that selects an endpoint. Both handlers
    // count a failure, which also clears requesting_ so that a later refresh can try again.
    try {
        queryLocator(bySet ? "findObjectByIdInSameSet" : "findObjectByIdInSameGroup",
                     os.takeBuffer());
    } catch (const RZ_Exception& e) {
        KIV_FLOG(kLogError) << "[QueryEpBase::refreshReg obj:" << objectName_
                            << "exception:" << e.what() << "]" << std::endl;
        onQueryFailure(-99);
    } catch (...) {
        KIV_FLOG(kLogError) << "[QueryEpBase::refreshReg obj:" << objectName_
                            << "unknown exception]" << std::endl;
        onQueryFailure(-99);
    }
}

void QueryEpBase::queryLocator(const std::string& operation, std::vector<char> body) {
    // Made at the first query, not in setObjName: that runs while the servant proxy factory
    // builds this object's proxies, and asking it for another proxy there would deadlock.
    if (locatorProxy_ == nullptr && communicator_ != nullptr)
        locatorProxy_ = communicator_->stringToProxy(locator_, "");
    // refresh catches this and counts it as a failed query, so a lookup without a communicator
    // keeps retrying at the failure intervals.
    if (locatorProxy_ == nullptr) throw RZ_Exception("no locator proxy");
    locatorProxy_->invokeAsyncMove(0, operation, body, ServantProxyCallbackPtr(this));
}

void QueryEpBase::answered(const std::string& operation, int32_t code,
                           const std::vector<EndpointF>& active,
                           const std::vector<EndpointF>& inactive) {
    KIV_FLOG(kLogKiv) << "[callback_" << operation << " _objName:" << objectName_ << "|ret:" << code
                      << ",active:" << active.size() << ",inactive:" << inactive.size() << "]"
                      << std::endl;
    doEndpoints(code, active, inactive);
}

void QueryEpBase::failed(const std::string& operation, int32_t code) {
    KIV_FLOG(kLogError) << "[callback_" << operation << "_exception _objName:" << objectName_
                        << "|ret:" << code << "]" << std::endl;
    onQueryFailure(code);
}

namespace {

// The endpoint records a locator list makes; a record that makes none is named in `skipped`.
struct UsableRecords {
    // Records that compare equal collapse into one here, while weightTypes still gets an entry for
    // each of them.
    std::set<EndpointRecord> set;
    std::vector<int32_t> weightTypes;  // of every record that made one, in answer order
};

// A refused host as the log line shows it: control characters as '?', at most 64 bytes.
std::string printableHost(const std::string& host) {
    constexpr size_t kShown = 64;
    std::string shown = host.substr(0, kShown);
    for (char& c : shown) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) c = '?';
    }
    // A host of 100 bytes shows its first 64 and then "...(100 bytes)"; one of exactly 64 gets no
    // suffix.
    if (host.size() > kShown) shown += "...(" + std::to_string(host.size()) + " bytes)";
    return shown;
}

UsableRecords usableRecords(const std::vector<EndpointF>& records, std::string& skipped) {
    UsableRecords usable;
    for (const EndpointF& record : records) {
        EndpointRecord converted;
        if (endpointFromLocator(record, converted)) {
            usable.set.insert(std::move(converted));
            usable.weightTypes.push_back(record.weightType);
        } else {
            // `skipped` grows across calls, so doEndpoints can name the bad records of both lists
            // in one log line.
            if (!skipped.empty()) skipped += ",";
            skipped += printableHost(record.host) + ":" + std::to_string(record.port) + "/" +
                       std::to_string(record.type);
        }
    }
    return usable;
}

// 1 when every record has the same weight type and that is 1.
int weightModeOf(const std::vector<int32_t>& weightTypes) {
    // all_of is true for an empty range, so emptiness is tested first.
    const bool weighted =
        !weightTypes.empty() &&
        std::all_of(weightTypes.begin(), weightTypes.end(), [](int32_t t) { return t == 1; });
    return weighted ? 1 : 0;
}

}  // namespace

// Emptiness, weight mode and sets are decided over the records that make endpoints: an answer
// whose active records are all unusable is an empty answer, so it never takes working endpoints
// away for a whole refresh interval.
void QueryEpBase::doEndpoints(int32_t code, const std::vector<EndpointF>& active,
                              const std::vector<EndpointF>& inactive) {
    if (code != 0) {
        onQueryFailure(code);
        return;
    }
    // An answer with code 0 ends the run of failures, even if it turns out to hold no usable
    // endpoint.
    failures_ = 0;
    requesting_ = false;
    const int64_t now = nowMs_();
    std::string skipped;
    UsableRecords newActive = usableRecords(active, skipped);
    UsableRecords newInactive = usableRecords(inactive, skipped);
    if (!skipped.empty()) {
        KIV_FLOG(kLogError) << "[QueryEpBase::doEndpoints skipped endpoints,objname:" << objectName_
                            << ",endpoints:" << skipped << "]" << std::endl;
    }
    // The old active and inactive sets, the weight mode and valid_ all stay as they are, the new
    // inactive list is dropped, and the next query may go out after 10 s instead of 60 s.
    if (newActive.set.empty()) {
        nextRefresh_ = now + kEmptyRetry;
        if (active.empty()) {
            KIV_FLOG(kLogError) << "[QueryEpBase::doEndpoints, callback activeEps is empty,objname:"
                                << objectName_ << "]" << std::endl;
        }
        return;
    }
    nextRefresh_ = now + kRefreshInterval;
    weightMode_ = weightModeOf(newActive.weightTypes);
    bool changed = false;
    // Equal sets are left alone, so a repeated answer neither rewrites the cache nor notifies the
    // subclass.
    if (!sameKeys(newActive.set, active_)) {
        active_ = std::move(newActive.set);
        if (firstNetThread_) setEndPointToCache(false);
        changed = true;
    }
    if (!sameKeys(newInactive.set, inactive_)) {
        inactive_ = std::move(newInactive.set);
        if (firstNetThread_) setEndPointToCache(true);
        changed = true;
    }
    // One call covers both sets and comes after both are stored, so the subclass sees a matching
    // pair. It also comes before onEndpointsReady, which can then count on the endpoints being
    // there.
    if (changed) onEndpointsChanged(active_, inactive_);
    if (!valid_) {
        valid_ = true;
        onEndpointsReady();
    }
}

void QueryEpBase::onQueryFailure(int32_t /*code*/) {
    ++failures_;
    requesting_ = false;
    const int64_t now = nowMs_();
    nextRefresh_ = now + kFailureRetry;
    // Failures one to three retry after 2 s; the fourth in a row and later ones wait 30 s. The
    // fourth also makes the lookup valid, possibly with no endpoints, so that whoever waits for
    // onEndpointsReady is released. Known endpoints are kept throughout.
    if (failures_ > kFailureLimit) {
        if (!valid_) {
            valid_ = true;
            onEndpointsReady();
        }
        nextRefresh_ = now + kManyFailuresRetry;
    }
}

void QueryEpBase::setEndPointToCache(bool inactive) {
    std::string text;
    for (const EndpointRecord& record : inactive ? inactive_ : active_) {
        const RZ_Endpoint& e = record.endpoint();
        // The cached text carries a fixed timeout of 3000 in place of the record's own.
        RZ_Endpoint copy(e.getHost(), e.getPort(), 3000, e.getType(), e.getGrid(), e.getQos(),
                         e.getWeight(), e.getWeightType(), e.getAuthType());
        if (!text.empty()) text += ":";
        text += copy.toString();
        if (!record.setId().empty()) text += " -s " + record.setId();
    }
    // The key with its "inactive_" prefix must match the one setObjName reads.
    AppCache::getInstance()->set(inactive ? "inactive_" + cacheKey() : cacheKey(), text,
                                 cacheDomain());
    KIV_FLOG(kLogKiv) << "[setEndPointToCache,obj:" << objectName_ << ",invokeSetId:" << setName_
                      << ",endpoint:" << text << "]" << std::endl;
}

}  // namespace kiv
