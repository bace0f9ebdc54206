/*
 * Starts, serves and stops the client runtime. The first stringToProxy or getStatReport call runs
 * initialize, which turns the stored properties into network threads, callback threads, a reporter
 * and a proxy factory; after that the properties are frozen. A proxy spans one object proxy per
 * network thread, finished asynchronous calls come back through dispatchAsyncResult, and the
 * reporter sends its batches through proxies of the same factory. A recursive mutex guards
 * configuration, while the state flags and the count of calls being queued are atomics. terminate
 * uses those to let hand-overs finish before it stops network, callback and reporter threads, in
 * that order.
 */
#include "framework/rpc/communicator.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "framework/base/rz_time_provider.h"
#include "framework/event/event_stat_source.h"
#include "framework/log/log_setup.h"
#include "framework/log/rz_log.h"
#include "framework/net/rz_socket.h"
#include "framework/rpc/async_proc_thread.h"
#include "framework/rpc/communicator_epoll.h"
#include "framework/rpc/object_proxy.h"

namespace kiv {

namespace {
// A function-local static, like the slot below, is built on first use, so a clock can be installed
// even during static initialisation.
std::mutex& clockMutex() {
    static std::mutex mutex;
    return mutex;
}
RpcClock& clockSlot() {
    static RpcClock clock;
    return clock;
}
// Lets rpcNowMs skip the mutex as long as no clock is installed.
std::atomic<bool> clockSet{false};

// The state is checked first because getStatReport calls initialize: a mere statistics query must
// not start the runtime. Yields null before start-up and once shutdown has begun.
StatReportPtr communicatorStatReport() {
    Communicator* communicator = Communicator::getInstance();
    if (!communicator->isInitialized() || communicator->isTerminating()) return StatReportPtr();
    return communicator->getStatReport();
}

// Empty, non-numeric or overflowing text gives 0, which the thread-count callers replace with
// their default. Trailing text is ignored: "8x" reads as 8.
uint64_t parseCount(const std::string& text) {
    try {
        return text.empty() ? 0 : std::stoull(text);
    } catch (const std::exception&) {
        return 0;
    }
}

std::string programName() {
    char path[4096];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    // readlink does not terminate the path, so the string is built from the returned length.
    if (n <= 0) return "";
    std::string full(path, static_cast<size_t>(n));
    auto slash = full.find_last_of("/\\");
    return slash == std::string::npos ? full : full.substr(slash + 1);
}
}  // namespace

// The flag is stored after the slot is filled, so a reader that sees it set finds the clock. An
// empty function clears the flag and brings back the time provider.
void setRpcClock(RpcClock clock) {
    std::lock_guard<std::mutex> lock(clockMutex());
    clockSlot() = std::move(clock);
    clockSet.store(static_cast<bool>(clockSlot()));
}

int64_t rpcNowMs() {
    if (clockSet.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(clockMutex());
        // Checked again under the lock, since the clock may have been removed after the flag was
        // read. It runs with the non-recursive mutex held, so a clock must not call rpcNowMs or
        // setRpcClock itself.
        if (clockSlot()) return clockSlot()();
    }
    return RZ_TimeProvider::getInstance()->nowMs();
}

// The lock is held from lookup to insertion, so two threads asking for the same name and set get
// the same proxy. The map keeps the owning reference and nothing here erases entries, so the raw
// pointer stays valid as long as the factory.
ServantProxy* ServantProxyFactory::getServantProxy(const std::string& name,
                                                   const std::string& setName) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::string key = name + ":" + setName;
    auto found = proxies_.find(key);
    if (found != proxies_.end()) return found->second.get();
    std::vector<ObjectProxy*> objectProxies;
    // Position i in the list belongs to network thread i.
    for (size_t i = 0; i < communicator_->netThreadCount(); ++i) {
        objectProxies.push_back(communicator_->netThread(i)->getObjectProxy(name, setName));
    }
    ServantProxyPtr proxy(new ServantProxy(communicator_, objectProxies));
    proxy->setMinTimeout(communicator_->minTimeout());
    // The timeouts are read once, when the proxy is built; a later request for the same key
    // returns the cached proxy with its settings as they are.
    proxy->setSyncTimeout(static_cast<int32_t>(
        Communicator::parseInt(communicator_->getProperty("sync-invoke-timeout", "3000"))));
    proxy->setAsyncTimeout(static_cast<int32_t>(
        Communicator::parseInt(communicator_->getProperty("async-invoke-timeout", "5000"))));
    proxy->setConnectTimeout(static_cast<int32_t>(
        Communicator::parseInt(communicator_->getProperty("connect-timeout", "1500"))));
    proxies_.emplace(key, proxy);
    return proxy.get();
}

Communicator* Communicator::getInstance() {
    // Never deleted, so its destructor does not run at process exit; stopping the threads takes an
    // explicit terminate call.
    static Communicator* instance = new Communicator();  // lives as long as the process
    return instance;
}

Communicator::~Communicator() { terminate(); }

// "0x1F" gives 31, "60s" gives 60 because parsing stops at the first non-digit, and "abc" or a
// value beyond 64 bits gives 0.
int64_t Communicator::parseInt(const std::string& text) {
    if (text.empty()) return 0;
    try {
        if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0) {
            return static_cast<int64_t>(std::stoll(text.substr(2), nullptr, 16));
        }
        return static_cast<int64_t>(std::stoll(text));
    } catch (const std::exception&) {
        return 0;
    }
}

// initialize holds the same lock throughout, so a write arriving meanwhile waits and is then
// refused instead of being half applied.
bool Communicator::setProperty(const std::string& name, const std::string& value) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (initialized_) return false;
    properties_[name] = value;
    return true;
}

bool Communicator::setServantProperty(const std::string& object, const std::string& key,
                                      const std::string& value) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (initialized_) return false;
    servantProperties_[object][key] = value;
    return true;
}

// The mutex is recursive so that initialize can call this while already holding it.
std::string Communicator::getProperty(const std::string& name, const std::string& defaultValue) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto found = properties_.find(name);
    return found == properties_.end() ? defaultValue : found->second;
}

std::string Communicator::getServantProperty(const std::string& object, const std::string& key) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto found = servantProperties_.find(object);
    if (found == servantProperties_.end()) return "";
    auto value = found->second.find(key);
    return value == found->second.end() ? "" : value->second;
}

// Concurrent first callers block on the lock until the runtime is complete. If the TLS context
// fails, the exception leaves initialized_ false and the next call tries again. Once terminate has
// been called this does nothing, so a runtime stopped before its first use never starts.
void Communicator::initialize() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (initialized_ || terminating_) return;

    std::string enableSet = getProperty("enableset", "n");
    std::transform(enableSet.begin(), enableSet.end(), enableSet.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    setEnabled_ = enableSet == "y";
    if (setEnabled_) {
        setDivision_ = getProperty("setdivision", "");
        std::vector<std::string> parts;
        std::string::size_type start = 0;
        // Splits at the dots, keeping empty pieces: "a.b.1" gives three parts, an empty string
        // gives one empty part.
        while (true) {
            auto dot = setDivision_.find('.', start);
            parts.push_back(setDivision_.substr(start, dot == std::string::npos ? dot : dot - start));
            if (dot == std::string::npos) break;
            start = dot + 1;
        }
        // A wildcard is accepted in the third part only: "a.b.*" passes, "a.*.1" and "a.b" turn
        // the set off.
        if (parts.size() != 3 || parts[0] == "*" || parts[1] == "*") {
            setEnabled_ = false;
            // Written straight into the map so that later getProperty calls agree with
            // setEnabled_.
            properties_["enableset"] = "n";
            KIV_FLOG(kLogError) << "[set division name error:" << setDivision_
                                << ", client failed to open set]" << std::endl;
        }
    }
    localIp_ = getProperty("localip", "");
    if (localIp_.empty()) {
        for (const std::string& address : RZ_Socket::listLocalAddresses(AF_INET)) {
            if (address != "127.0.0.1") {
                localIp_ = address;
                break;
            }
        }
    }
    std::string program = programName();
    moduleName_ = getProperty("modulename", program.empty() ? localIp_ : program);

    std::string ca = getProperty("ca", "");
    if (!ca.empty()) {
        clientSslCtx_ = RZ_OpenSSL::createClientContext(ca, getProperty("cert", ""),
                                                        getProperty("key", ""),
                                                        getProperty("ciphers", ""));
        if (!clientSslCtx_) {
            KIV_FLOG(kLogError) << "load client ssl error, ca:" << ca << std::endl;
            // A process-wide exit from a library call would take the host program down.
            throw KivException("load client ssl error, ca:" + ca);
        }
    }
    factory_ = std::make_unique<ServantProxyFactory>(this);

    uint64_t netThreads = parseCount(getProperty("netthread", "1"));
    // The clamp keeps indexes inside the fixed netThreads_ array: "0" or "abc" gives 1, "200"
    // gives 64.
    netThreadCount_ = netThreads == 0 ? 1 : std::min<uint64_t>(netThreads, kMaxNetThreads);
    uint64_t asyncThreads = parseCount(getProperty("asyncthread", "3"));
    asyncThreads = asyncThreads == 0 ? 3 : std::min<uint64_t>(asyncThreads, 1024);
    bool merged = getProperty("mergenetasync", "0") == "1";
    // The capacity is per callback thread and at least 10000, so "500" becomes 10000; the defaults
    // give 3 threads of 100000 each.
    uint64_t capacity = std::max<uint64_t>(parseCount(getProperty("asyncqueuecap", "100000")), 10000);
    for (uint64_t i = 0; i < asyncThreads; ++i) {
        asyncThreads_.push_back(std::make_unique<AsyncProcThread>(capacity, merged));
    }
    statReport_ = new StatReport(netThreadCount_);
    for (size_t i = 0; i < netThreadCount_; ++i) netThreads_[i] = new CommunicatorEpoll(this, i);
    asyncQueueProperty_ =
        statReport_->createPropertyReport(moduleName_ + ".asyncqueue", PropertyReport::avg());

    logTimeouts_ = getProperty("timeout-log-flag", "1") == "1";
    minTimeout_ = static_cast<int32_t>(std::max<int64_t>(parseInt(getProperty("min-timeout", "100")), 1));
    // Must be set before configureReporter, whose stringToProxy calls re-enter initialize on this
    // thread and have to return at its first check. The factory, the network thread objects and
    // minTimeout_ must exist by now too, because building those proxies uses them.
    initialized_ = true;
    configureReporter();
    // Started last: they read the fields above without the lock.
    for (size_t i = 0; i < netThreadCount_; ++i) netThreads_[i]->start();

    setEventStatReportSource(&communicatorStatReport);
    logSetupHooks().terminateCommunicator = [] { Communicator::getInstance()->terminate(); };
}

// factory_ is null here when terminate came before any initialisation. After a normal run and
// shutdown the factory remains, so proxies are still returned.
ServantProxy* Communicator::stringToProxy(const std::string& name, const std::string& setName) {
    initialize();
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!factory_) throw KivClientQueueException(kTerminatedText);
    return factory_->getServantProxy(name, setName);
}

// Starts the runtime if needed; the result is null when it was terminated before ever starting.
RZ_AutoPtr<StatReport> Communicator::getStatReport() {
    initialize();
    return statReport_;
}

RZ_OpenSSL::CTXPtr Communicator::getSslCtx(const std::string& objectName) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto found = objectSslCtx_.find(objectName);
    if (found != objectSslCtx_.end()) return found->second;
    // With no "ca" configured, a context with empty settings is made on first demand and then
    // shared by objects that have no context of their own.
    if (!clientSslCtx_) clientSslCtx_ = RZ_OpenSSL::createClientContext("", "", "", "");
    return clientSslCtx_;
}

void Communicator::setObjectSslCtx(const std::string& objectName, const RZ_OpenSSL::CTXPtr& context) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    objectSslCtx_[objectName] = context;
}

// Counting before checking the flag closes the race with terminate, which sets the flag before it
// reads the count: either this call sees the flag, or terminate sees the call and waits. Testing
// first would let a call slip in between. A true result must be paired with leaveCall; a false one
// has already taken its count back.
bool Communicator::enterCall() {
    activeCalls_.fetch_add(1);
    if (terminating_.load()) {
        activeCalls_.fetch_sub(1);
        return false;
    }
    return true;
}

void Communicator::leaveCall() { activeCalls_.fetch_sub(1); }

// Compares totals, so one full thread is not enough: with 3 threads of 100000 it takes 300000
// queued results. Merged threads never count as full.
bool Communicator::asyncQueueFull() const {
    if (asyncThreads_.empty() || asyncThreads_[0]->merged()) return false;
    size_t queued = 0;
    size_t capacity = 0;
    for (const auto& thread : asyncThreads_) {
        queued += thread->size();
        capacity += thread->capacity();
    }
    return queued >= capacity;
}

// A hand-over function on the root proxy takes the message instead of the callback threads. The
// modulo below needs at least one callback thread, which initialize ensures.
void Communicator::dispatchAsyncResult(ReqMessage* message) {
    ServantProxy* root = message->proxy != nullptr ? message->proxy->rootOrSelf() : nullptr;
    if (root != nullptr && root->asyncHandOver()) {
        root->asyncHandOver()(message);
        return;
    }
    size_t count = asyncThreads_.size();
    size_t index = 0;
    if (root != nullptr && root->orderedCallbacks() && message->adapterFd >= 0) {
        // Results from the same descriptor go to the same thread, which keeps their order:
        // descriptor 17 with 3 threads picks index 2. Others rotate over the threads.
        index = static_cast<size_t>(message->adapterFd) % count;
    } else {
        index = static_cast<size_t>(callbackRotation_.fetch_add(1) % count);
    }
    asyncThreads_[index]->push_back(message);
}

void Communicator::reportAsyncQueueSize() {
    if (!asyncQueueProperty_) return;
    size_t total = 0;
    for (const auto& thread : asyncThreads_) total += thread->size();
    asyncQueueProperty_->addValue(static_cast<int32_t>(total));
}

namespace {

// The reporter's batches go out as one-way calls through the service's cached proxy.
OneWayCall oneWayCallTo(ServantProxy* proxy) {
    // Capturing the raw pointer relies on the factory keeping its proxies. The empty callback
    // means nobody is told how the send went.
    return [proxy](const std::string& operation, std::vector<char> arguments, int32_t timeoutMs) {
        proxy->timeout(timeoutMs)->invokeAsyncMove(0, operation, arguments, ServantProxyCallbackPtr());
    };
}

}  // namespace

// Runs inside initialize with the lock held. A service left unnamed leaves its sink null.
void Communicator::configureReporter() {
    // "stat" and "property" name the services the reporter's one-way batches go to.
    std::shared_ptr<StatReportSink> statSink;
    std::shared_ptr<PropertyReportSink> propertySink;
    std::string stat = getProperty("stat", "");
    std::string property = getProperty("property", "");
    if (!stat.empty()) statSink = std::make_shared<StatFProxy>(oneWayCallTo(stringToProxy(stat, "")));
    if (!property.empty()) {
        propertySink = std::make_shared<PropertyFProxy>(oneWayCallTo(stringToProxy(property, "")));
    }
    int32_t interval = static_cast<int32_t>(parseInt(getProperty("report-interval", "60000")));
    int32_t timeout = static_cast<int32_t>(parseInt(getProperty("report-timeout", "5000")));
    int32_t maxSize = static_cast<int32_t>(parseInt(getProperty("max-report-size", "1400")));
    // A rejected division stays in setDivision_, so the flag decides whether it is passed on.
    statReport_->configure(statSink, propertySink, moduleName_, setEnabled_ ? setDivision_ : "", interval,
                           maxSize, timeout);
}

void Communicator::terminate() {
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // Taking the lock waits out a running initialize, and setting the flag under it keeps a
        // new one from starting, so initialized_ is settled afterwards. The lock is released
        // before the waits below, so threads that need it can finish. A second caller returns at
        // once, perhaps before the first has finished.
        if (terminating_.exchange(true)) return;
    }
    if (!initialized_) return;
    setEventStatReportSource(nullptr);
    // Calls being handed over finish their hand-over before the rings are emptied.
    while (activeCalls_.load() != 0) std::this_thread::yield();
    // All threads are told to stop before any is joined, so they wind down in parallel. failAll
    // comes after the joins, when no network thread is working on the queues any more.
    for (size_t i = 0; i < netThreadCount_; ++i) netThreads_[i]->terminate();
    for (size_t i = 0; i < netThreadCount_; ++i) netThreads_[i]->join();
    // Every call still in a ring, a waiting queue or a manager fails now; none is stranded.
    for (size_t i = 0; i < netThreadCount_; ++i) netThreads_[i]->failAll(kTerminatedText);
    // Stopped after failAll, so that results it passes to the callback threads can still be
    // delivered.
    for (auto& thread : asyncThreads_) thread->terminate(5000);
    if (statReport_) {
        statReport_->terminate();
        statReport_->getThreadControl().join();
    }
    // The stopped network threads stay: cached proxies still point at their object proxies.
}

}  // namespace kiv
