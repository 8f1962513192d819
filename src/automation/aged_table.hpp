// A table of short-lived entries, each stamped with a time, that forgets old
// entries once it has grown: when an insertion leaves at least `pruneAt`
// entries, those older than `maxAge` go. When most entries are still fresh,
// the next pruning waits until the table has doubled, so a table of many fresh
// entries costs no full scan per insertion and never grows beyond twice its
// fresh entries (or `pruneAt`).
//
// A stamp later than the time it is compared with (a clock set back) counts as
// that time: the entry is fresh, never negative in age.
//
// Thread safety: none; the owner guards it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/clock.hpp"

namespace bw {

// A member of a group: group number, user number.
using MemberKey = std::pair<std::int64_t, std::int64_t>;

struct PairHash {
  template <class A, class B>
  std::size_t operator()(const std::pair<A, B>& p) const {
    std::size_t a = std::hash<A>{}(p.first);
    std::size_t b = std::hash<B>{}(p.second);
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

// How long ago `at` was, as of `now`; zero when `at` lies ahead.
inline Duration ageOf(SteadyTime at, SteadyTime now) {
  return at < now ? now - at : Duration::zero();
}

// Marks a table whose entries carry only their time.
struct NoValue {};

template <class K, class V = NoValue>
class AgedTable {
 public:
  struct Entry {
    SteadyTime at{};
    V value{};
  };

  AgedTable(std::size_t pruneAt, Duration maxAge)
      : pruneAt_(pruneAt), maxAge_(maxAge), nextPrune_(pruneAt) {}

  // The entry of `key`, or null.
  Entry* find(const K& key) {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }

  // The entry of `key`, made (with a default value) when missing.
  Entry& get(const K& key) { return map_[key]; }

  // Stamps `key` with `now`.
  void stamp(const K& key, SteadyTime now) { map_[key].at = now; }

  // Drops the entries older than the table's age limit when the table holds at
  // least its pruning size.
  void prune(SteadyTime now) {
    if (map_.size() < nextPrune_) return;
    std::erase_if(map_, [&](const auto& kv) { return ageOf(kv.second.at, now) > maxAge_; });
    nextPrune_ = std::max(pruneAt_, map_.size() * 2);
  }

  std::size_t size() const { return map_.size(); }

 private:
  const std::size_t pruneAt_;
  const Duration maxAge_;
  std::size_t nextPrune_;
  std::unordered_map<K, Entry, PairHash> map_;
};

}  // namespace bw
