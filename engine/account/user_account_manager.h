#pragma once
// The account service of one engine resource: the account keeper with its event front. Until
// the service's requests are served it is the keeper alone.

#include <string>

#include "engine/account/user_account_keeper.h"

namespace algo {

class UserAccountManager : public UserAccountKeeper {
  public:
    explicit UserAccountManager(const std::string& resName) : UserAccountKeeper(resName) {}
};

}  // namespace algo
