// Account requests from outside, through the account service of a seeded keeper: the first byte
// picks a row (the 23 subscribed requests, the settle-module request that is registered but not
// subscribed, and a request nobody subscribes), the second the session (0: in process), the third
// the user the session is stamped with, and the rest is the payload's binary form.
// Invariants: exactly one answer (request id + 1) for a subscribed request, none for the others;
// no seeded password in any answer or log line; every account id is its user + "-" + market.
//
// Seeds: TAVRIN_WRITE_SEEDS=<dir> fuzz_account_requests writes one input per row, each payload
// written by its generated struct, and exits.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <sanitizer/lsan_interface.h>
#include <unistd.h>

#include <filesystem>

#include "common/start_logging.h"
#include "engine/account/password_hash.h"
#include "engine/account/user_account_manager.h"
#include "engine/refdata/ref_data.h"
#include "engine/res/clock.h"
#include "engine/res/res_manager.h"
#include "framework/codec/zel_exception.h"
#include "framework/codec/zel_stream.h"
#include "framework/event/event_listener.h"
#include "framework/event/event_req_rsp.h"
#include "framework/event/remote_session_server.h"
#include "framework/log/local_roll_logger.h"
#include "framework/log/remote_time_logger.h"
#include "framework/util/rz_util.h"
#include "protocol/event_ids.h"
#include "protocol/event_types.h"

namespace {

// Keeps one long-lived account service in the process and pushes each fuzz input through it as a
// request event. The row table turns the input's first byte into an event id and a payload reader,
// and the same table writes the seed inputs, so both sides share one byte layout. The harness is
// built on the first input and subscribes one listener to the answer ids. Each run then sends,
// drains that listener, reads the new log text and walks the stored users. Service state carries
// over from input to input, so a failure can depend on earlier ones, while answers and log offsets
// must be drained on each checked run.
constexpr const char* kRes = "fuzz-accounts";
// The checks search for these two values as plain substrings, so they must stay unlike any text
// the samples or log lines carry for other reasons. The samples use "guess" and "p" instead.
constexpr const char* kUserPassword = "Seeded-User-Pw-71";
constexpr const char* kBrokerPassword = "Seeded-Broker-Pw-93";
constexpr uint32_t kClients = 4;  // 0: in process

// One row: the request id and how its payload is read from bytes or written for a seed.
struct Row {
    int32_t id;
    bool subscribed;
    std::function<bool(const uint8_t*, size_t, kiv::Event&)> read;
    std::function<std::string()> seed;
};

// The payload type lives only inside the two lambdas, which lets rows of different payloads share
// one plain Row type and one vector.
template <typename Payload>
Row row(int32_t id, Payload sample, bool subscribed = true) {
    return Row{id, subscribed,
               [](const uint8_t* bytes, size_t size, kiv::Event& event) {
                   try {
                       kiv::ZelInputStream is(bytes, size);
                       event.getObject<Payload>().readFrom(is);
                       return true;
                   } catch (const kiv::ZelException&) {
                       // Bytes that do not decode are a normal outcome here: false makes the
                       // caller drop the input before anything is sent. Other exception types are
                       // not caught and end the run as a finding.
                       return false;
                   }
               },
               [sample] {
                   // The sample is captured by copy because the locals of makeRows are gone by the
                   // time a seed is written.
                   kiv::ZelOutputStream<kiv::BufferWriterString> os;
                   sample.writeTo(os);
                   // The explicit length keeps zero bytes inside the binary form.
                   return std::string(os.buffer, os.length);
               }};
}

// A row's position is part of the input format: the first byte modulo the table size selects it.
// With 25 rows, byte 30 picks index 5, EN_ACCOUNT_QUERY_USER_REQ. Inserting, moving or adding rows
// changes what existing inputs mean, so seeds have to be written again afterwards.
std::vector<Row> makeRows() {
    algo::AccountUserSymbolOp symbol;
    symbol.symbol = "600000.CS";
    algo::AccountUserLogin login;
    login.loginUserId = "u1";
    login.password = "guess";
    algo::AccountBaseInfo account;
    account.accountId = "u1-CS";
    algo::SettleAccountReq settle;
    // Mixes an account id of a seeded user with one whose user the harness does not seed.
    settle.accountIds = {"u1-CS", "zz-CS"};
    algo::AccountCreateUser user;
    user.otherUserId = "n1";
    user.password = "p";
    algo::AccountCreateAccount create;
    create.otherUserId = "u1";
    create.market = "HK";
    create.cash = 10;
    algo::AccountUserId other;
    other.otherUserId = "u1";
    algo::AccountCash cash;
    cash.accountId = "u1-CS";
    cash.cash = -5;
    algo::AccountReset reset;
    reset.accountId = "u1-CS";
    reset.setCash = true;
    reset.cash = 7;
    algo::AccountUserInfo info;
    info.otherUserId = "u1";
    info.name = "renamed";
    algo::QueryUpUserReq up;
    up.upUserId = "m1";
    algo::TradeAccountBaseInfo base;
    base.channel = algo::TC_CTP;
    base.userName = "b1";
    base.owerAccount = "u1-CS";
    algo::TradeAccountDelReq del;
    del.accountId = "u1-CS";
    algo::TradeAccountUpdateReq update;
    update.accountId = "u1-CS";
    update.baseInfo = base;
    algo::TradeAccountQueryReq query;
    query.accountId = "u1-CS";
    algo::SettleModule module;
    return {
        row(algo::EN_ACCOUNT_QUERY_USER_SYMBOL_REQ, kiv::EVEmpty()),
        row(algo::EN_ACCOUNT_ADD_USER_SYMBOL_REQ, symbol),
        row(algo::EN_ACCOUNT_DEL_USER_SYMBOL_REQ, symbol),
        row(algo::EN_ACCOUNT_USER_ALL_ACCOUNT_REQ, kiv::EVEmpty()),
        row(algo::EN_ACCOUNT_LOGIN_USER_REQ, login),
        row(algo::EN_ACCOUNT_QUERY_USER_REQ, kiv::EVEmpty()),
        row(algo::EN_ACCOUNT_QUERY_ACCOUNT_REQ, account),
        row(algo::EN_ACCOUNT_SETTLE_REQ, settle),
        row(algo::EN_ACCOUNT_SETTLE_RESET_REQ, settle),
        row(algo::EN_MANAGER_ACCOUNT_CREATE_USER_REQ, user),
        row(algo::EN_MANAGER_ACCOUNT_CREATE_ACCOUNT_REQ, create),
        row(algo::EN_MANAGER_ACCOUNT_DEL_USER_REQ, other),
        row(algo::EN_MANAGER_ACCOUNT_DEL_ACCOUNT_REQ, account),
        row(algo::EN_MANAGER_ACCOUNT_ADD_CASH_REQ, cash),
        row(algo::EN_MANAGER_ACCOUNT_RESET_REQ, reset),
        row(algo::EN_MANAGER_ACCOUNT_ALL_USERS_REQ, kiv::EVEmpty()),
        row(algo::EN_MANAGER_ACCOUNT_USER_ALL_ACCOUNT_REQ, other),
        row(algo::EN_MANAGER_ACCOUNT_UPDATE_USER_REQ, info),
        row(algo::EN_ACCOUNT_QUERY_UPUSER_REQ, up),
        row(algo::EN_MANAGER_TRADEACCOUNT_CREATE_REQ, base),
        row(algo::EN_MANAGER_TRADEACCOUNT_DELETE_REQ, del),
        row(algo::EN_MANAGER_TRADEACCOUNT_UPDATE_REQ, update),
        row(algo::EN_MANAGER_TRADEACCOUNT_QUERY_REQ, query),
        row(algo::EN_SETTLE_MODULE_REQ, module, false),
        row(algo::EN_ACCOUNT_DETAIL_DATA_REQ, account, false),
    };
}

// Indexed by the third byte modulo 6. The empty name must stay first, because writeSeeds reserves
// index 0 for the in-process session. The harness creates u1, m1 and a1; it does not create svc-1
// or zz.
const std::vector<std::string> kUsers = {"", "u1", "m1", "a1", "svc-1", "zz"};

// Keeps every answer of the current input.
class Answers : public kiv::IEventListener {
  public:
    Answers() : kiv::IEventListener("FuzzAnswers", false) {}
    void onEvent(const kiv::EventPtr& event) override {
        std::lock_guard<std::mutex> guard(lock);
        events.push_back(event);
    }
    std::vector<kiv::EventPtr> take() {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<kiv::EventPtr> out;
        // The swap leaves the member empty, so the next input starts counting from zero.
        out.swap(events);
        return out;
    }

  private:
    std::mutex lock;
    std::vector<kiv::EventPtr> events;
};

struct Harness {
    std::vector<Row> rows = makeRows();
    algo::ResContainer* record = nullptr;
    algo::UserAccountManager* accounts = nullptr;
    kiv::RZ_AutoPtr<Answers> answers{new Answers};
    std::string logDir;
    // Bytes already read per log file, in the order of the categories in newLogText; a further
    // category needs a further entry here.
    std::vector<std::streamoff> logOffsets = std::vector<std::streamoff>(2, 0);

    Harness() {
        // The process id gives parallel fuzz processes separate directories, so none reads
        // another's log lines.
        logDir = "/tmp/fuzz_account_requests_" + std::to_string(::getpid());
        Tavrin::setup_logging(false, logDir, "debug");
        // atexit takes a plain function pointer, so the lambda cannot capture and needs a static
        // to reach. Constructing the string before registering the handler also means it is
        // destroyed only after the handler has run. An abort runs no such handler, so the
        // directory stays after a failed check.
        static const std::string removed = logDir;
        std::atexit([] { std::filesystem::remove_all(removed); });
        algo::registerCatalogueEvents();
        algo::setPasswordIterations(1);
        algo::RefData refData;
        refData.symbol = "600000.CS";
        refData.marketName = "CS";
        refData.tradeMarket = "CS";
        algo::RefDataManager::getInstance()->setRefData({refData});
        record = algo::ResManager::getInstance()->add(kRes);
        // A simulated clock with a set time keeps replays independent of the day they run on.
        record->clock->setMode(algo::Clock::kSimulated);
        record->clock->setTime(1609725600000);
        record->remoteSessionServer->setSingleMode(true);
        accounts = record->userAccountManager;
        accounts->init();
        // Rows without a subscriber are included on purpose: an answer to one of them can only be
        // counted as an error if somebody listens for it. All four client numbers are covered,
        // giving 25 * 4 = 100 subscriptions.
        for (const Row& r : rows) {
            for (uint32_t client = 0; client < kClients; ++client) {
                record->remoteSessionServer->subscribe(kiv::IEventListenerPtr(answers.get()), r.id + 1, "",
                                                       static_cast<int32_t>(client), "");
            }
        }
        seed("u1", algo::UT_NORMAL);
        seed("m1", algo::UT_MANAGER);
        seed("a1", algo::UT_ADMIN);
        algo::TradeAccountBaseInfo broker;
        broker.channel = algo::TC_CTP;
        broker.userName = "b1";
        broker.password = kBrokerPassword;
        broker.owerAccount = "u1-CS";
        algo::TradeAccount created;
        accounts->createTradeAccount(broker, created);
        // Drops whatever the seeding caused, so the first input is judged on its own answers
        // alone.
        answers->take();
    }

    // Calls the manager directly, without a request event. Every seeded user gets the same
    // password, so one search string covers them all.
    void seed(const std::string& id, int32_t type) {
        algo::AccountCreateUser request;
        request.otherUserId = id;
        request.type = type;
        request.password = kUserPassword;
        algo::UserWrapperPtr user;
        accounts->createUser(request, user);
        accounts->createDefaultAccount(id);
    }

    // The log text written since the last call.
    std::string newLogText() {
        // Both flushes must come before the read; a line still buffered would otherwise show up in
        // a later call and be blamed on the wrong input.
        kiv::LocalRollLogger::getInstance()->group().flush();
        kiv::LoggerThread::getInstance()->group()->flush();
        std::string text;
        const char* categories[] = {"logic", "error"};
        for (size_t i = 0; i < 2; ++i) {
            // The file name follows the real current date in market time, not the simulated clock
            // of the record.
            std::ifstream in(logDir + "/logs/Tavrin/logs.Tavrin_" + categories[i] + "_" +
                             kiv::RZ_Util::formatNow("%Y%m%d") + ".log");
            // A category may have no file yet; its offset then stays as it is.
            if (!in) continue;
            in.seekg(logOffsets[i]);
            std::string part((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // Moves on by the bytes actually read: from offset 0, a part of 120 bytes makes the
            // next call start at 120.
            logOffsets[i] += static_cast<std::streamoff>(part.size());
            text += part;
        }
        return text;
    }
};

bool containsSecret(const std::string& text) {
    return text.find(kUserPassword) != std::string::npos || text.find(kBrokerPassword) != std::string::npos;
}

// The directory must already exist, since opening an output file does not create it.
void writeSeeds(const char* dir) {
    const std::vector<Row> rows = makeRows();
    for (size_t i = 0; i < rows.size(); ++i) {
        // Each row is written for the in-process session and for client 1, so 25 rows give 50
        // files.
        for (uint8_t session : {0, 1}) {
            std::string input;
            input += static_cast<char>(i);
            input += static_cast<char>(session);
            // Remote seeds rotate through the five non-empty users: row 7 gives 1 + 7 % 5 = 3,
            // which is "a1". In-process seeds use the empty user.
            input += static_cast<char>(session == 0 ? 0 : 1 + i % (kUsers.size() - 1));
            input += rows[i].seed();
            std::ofstream(std::string(dir) + "/seed_" + std::to_string(i) + "_" + std::to_string(session),
                          std::ios::binary)
                << input;
        }
    }
}

}  // namespace

// libFuzzer calls this before the first input, so a seed-writing run exits without ever building
// the harness.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* dir = std::getenv("TAVRIN_WRITE_SEEDS")) {
        writeSeeds(dir);
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    static Harness* harness = [] {
        auto* made = new Harness;
        // The harness is never deleted; this tells LeakSanitizer not to report it at exit.
        __lsan_ignore_object(made);
        return made;
    }();
    // Three selector bytes are required; an input of exactly three has an empty payload.
    if (size < 3) return 0;
    const Row& r = harness->rows[bytes[0] % harness->rows.size()];
    const uint32_t client = bytes[1] % kClients;
    const std::string& user = kUsers[bytes[2] % kUsers.size()];
    kiv::EventPtr request = kiv::createReqEvent(r.id, "", user, "");
    if (!r.read(bytes + 3, size - 3, *request)) return 0;
    kiv::EventPtr event = request;
    event->setUserId(user);
    event->setClientId(client);
    if (user == "svc-1" && client != 0) event->getExtendParam()["PLATFORM"] = "1";
    if (client == 0) {
        harness->record->remoteSessionServer->sendEvent(event);
    } else {
        harness->record->remoteSessionServer->sendEvent(event, false, true, "");  // as a session's serving side
    }

    // Taken straight after the send without waiting, so the count relies on answers being
    // delivered before sendEvent returns.
    const std::vector<kiv::EventPtr> answers = harness->answers->take();
    size_t mine = 0;
    // Only the answer id of this row counts here; other captured events are still searched for
    // passwords below.
    for (const auto& answer : answers) mine += answer->getEName() == r.id + 1;
    // 148 answers remote subscribers only: none of them here (the remote tests see it).
    const size_t expected = r.subscribed && r.id != algo::EN_ACCOUNT_QUERY_UPUSER_REQ ? 1 : 0;
    if (mine != expected) std::abort();
    // An input that itself carries a seeded password may see it echoed in a name: not a leak.
    const std::string input(reinterpret_cast<const char*>(bytes), size);
    if (!containsSecret(input)) {
        for (const auto& answer : answers) {
            // Searching the whole encoded event covers every field it carries, not just the ones
            // known to hold text.
            const std::vector<char> encoded = answer->encode();
            if (containsSecret(std::string(encoded.begin(), encoded.end()))) std::abort();
        }
        if (containsSecret(harness->newLogText())) std::abort();
    } else {
        // The text is read and discarded to move the offsets past a possible echo; otherwise the
        // next input without a password would read it and abort.
        harness->newLogText();
    }
    std::vector<algo::User> users;
    harness->accounts->getAllUsers(users);
    // All users are checked after each input, not just the requesting one, because a request can
    // create or change others. For user "u1" and market "CS" the id must be "u1-CS".
    for (const algo::User& u : users) {
        for (const algo::Account& account : harness->accounts->getAccountsByUser(u.userId)) {
            if (account.userId != u.userId || account.id != u.userId + "-" + account.market) std::abort();
        }
    }
    return 0;
}
