/*
 * Creates the accounts in an owning list and indexes them by id; the index's raw pointers stay
 * valid because each Account is its own heap object.
 */
#include "account/accounts.hpp"

namespace bw {

void Accounts::create(const AccountEnv& env, const std::vector<AccountDef>& defs) {
  for (const auto& def : defs) {
    auto& account = list_.emplace_back(std::make_unique<Account>(env, def.id, def.name));
    byId_.emplace(account->id, account.get());
  }
}

Account* Accounts::find(std::string_view id) const {
  auto it = byId_.find(id);
  return it == byId_.end() ? nullptr : it->second;
}

}  // namespace bw
