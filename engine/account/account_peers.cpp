/*
 * Holds the process-wide peers object that the account code calls. setAccountPeers swaps a pointer
 * and accountPeers reads it afresh on each call, falling back to a shared do-nothing object when
 * it is null. The base-class bodies are those defaults, so a subclass may override just the calls
 * it needs.
 */
#include "engine/account/account_peers.h"

#include <atomic>

namespace algo {

namespace {

AccountPeers& defaultPeers() {
    static AccountPeers peers;
    return peers;
}

// A bare pointer that owns nothing: replacing it does not destroy the earlier object.
std::atomic<AccountPeers*> installed{nullptr};

}  // namespace

void AccountPeers::getStrategyIdsByAccount(const std::string&, const std::string&, std::set<std::string>&) {}

bool AccountPeers::resetAccountStrategy(const std::string&, const std::string&) { return true; }

bool AccountPeers::getStrategyUserId(const std::string&, const std::string&, std::string&) { return false; }

void AccountPeers::resetStrategyOrder(const std::string&, const std::string&, const std::string&) {}

void AccountPeers::resetAccountOrder(const std::string&, const std::string&) {}

void AccountPeers::clearAccountPosition(const std::string&, const std::string&) {}

int32_t AccountPeers::tryLogin(const std::string&, const TradeAccount&, std::string&) { return 0; }

int32_t AccountPeers::tryLogOut(const std::string&, const TradeAccount&, std::string&) { return 0; }

bool AccountPeers::getQuoteLast(const std::string&, const std::string&, Quote&, bool) { return false; }

// The release store pairs with the acquire load in accountPeers, so a thread that sees the pointer
// also sees the object's construction.
void setAccountPeers(AccountPeers* peers) { installed.store(peers, std::memory_order_release); }

AccountPeers& accountPeers() {
    AccountPeers* peers = installed.load(std::memory_order_acquire);
    return peers != nullptr ? *peers : defaultPeers();
}

}  // namespace algo
