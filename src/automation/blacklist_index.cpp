#include "automation/blacklist_index.hpp"

namespace bw {

bool BlacklistIndex::contains(std::int64_t user) const {
  if (user <= 0) return false;
  auto current = global_.getGlobal();
  std::shared_ptr<const Set> set;
  {
    MutexLock g(mu_);
    if (seen_ != current) {
      auto built = std::make_shared<Set>();
      for (const auto& entry : current->blacklist) built->insert(entry.qq);
      set_ = std::move(built);
      seen_ = current;
    }
    set = set_;
  }
  return set->contains(user);
}

}  // namespace bw
