/*
 * An expired id stays in the table until start() sweeps it or check() or end() is called with it,
 * so size() can count sessions that no longer pass.
 */
#include "web/sessions.hpp"

#include "core/tokens.hpp"

namespace bw::web {

std::string SessionTable::start() {
  std::string id = randToken(24);
  SteadyTime now = clock_.steadyNow();
  MutexLock lock(mu_);
  std::erase_if(expiry_, [&](const auto& entry) { return now > entry.second; });
  expiry_[id] = now + kLifetime;
  return id;
}

bool SessionTable::check(std::string_view id) {
  SteadyTime now = clock_.steadyNow();
  MutexLock lock(mu_);
  auto it = expiry_.find(std::string(id));
  if (it == expiry_.end()) return false;
  // Strictly later, as in start()'s sweep: exactly 43200 s after its start a session still passes.
  if (now > it->second) {
    expiry_.erase(it);
    return false;
  }
  return true;
}

void SessionTable::end(std::string_view id) {
  MutexLock lock(mu_);
  expiry_.erase(std::string(id));
}

std::size_t SessionTable::size() const {
  MutexLock lock(mu_);
  return expiry_.size();
}

}  // namespace bw::web
