// The accounts index: one Account per configured account, in configuration order,
// and a map from id to account. Filled once at start-up and never changed after,
// so it is read without locks.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "account/account.hpp"
#include "config/config.hpp"

namespace bw {

class Accounts {
 public:
  Accounts() = default;
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  // Builds one account per entry, in order. REQUIRES: ids are unique.
  void create(const AccountEnv& env, const std::vector<AccountDef>& defs);

  Account* find(std::string_view id) const;
  const std::vector<std::unique_ptr<Account>>& all() const { return list_; }

 private:
  std::vector<std::unique_ptr<Account>> list_;
  std::map<std::string, Account*, std::less<>> byId_;
};

}  // namespace bw
