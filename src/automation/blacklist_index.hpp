// The blacklist as a set of user numbers, built once per published program-wide
// snapshot, so that checking the poster of every message costs a lookup, not a
// scan of the list.
//
// Thread safety: any thread. One small lock guards the current set; it is held
// only to compare and swap the reference.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_set>

#include "core/mutex.hpp"
#include "global/global_store.hpp"

namespace bw {

class BlacklistIndex {
 public:
  // REQUIRES: `global` outlives the index.
  explicit BlacklistIndex(const GlobalStore& global) : global_(global) {}

  // Whether a positive user number is on the current blacklist.
  bool contains(std::int64_t user) const;

 private:
  using Set = std::unordered_set<std::int64_t>;

  const GlobalStore& global_;
  mutable Mutex mu_;
  // The snapshot `set_` was built from.
  mutable std::shared_ptr<const Global> seen_ BW_GUARDED_BY(mu_);
  mutable std::shared_ptr<const Set> set_ BW_GUARDED_BY(mu_);
};

}  // namespace bw
