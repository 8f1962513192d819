// Daily counters of an account, kept in "stats-<id>.json": broadcast groups and
// private messages sent on one local date. They roll over lazily: the first count
// of a new day starts both at 0.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "core/fields.hpp"

namespace bw {

struct Stats {
  std::string date{};  // local "YYYY-MM-DD" the counters belong to
  std::int64_t broadcastSent = 0;
  std::int64_t dmSent = 0;

  static constexpr auto jsonFields() {
    return std::tuple{field("date", &Stats::date), field("broadcastSent", &Stats::broadcastSent),
                      field("dmSent", &Stats::dmSent)};
  }
};

}  // namespace bw
