// The flooding and repetition test of one member in one group, as a plain
// value and a check that depends on nothing else: the state, the anti-spam
// section, the raw message and the time it came. The automation keeps one
// state per member and group (AutoAccount::spam); tests drive it directly.
//
// Thread safety: none; a state belongs to its owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "settings/settings.hpp"

namespace bw {

// One member's recent messages in one group.
struct SpamState {
  std::vector<SteadyTime> times;  // arrivals within the window, oldest first
  std::size_t lastRaw = 0;        // hash of the previous raw message
  std::size_t lastSize = 0;       // and its length
  std::int64_t repeat = 0;        // how often in a row it came
};

// What the test found: its kind ("flood" or "repeat") and the reason as the
// operator reads it; both empty when nothing.
struct SpamHit {
  std::string_view kind;
  std::string reason;
};

// Adds the message `raw` arriving at `now` to `state` and tests it: more than
// `maxMsgs` messages within `windowSec` seconds ("flood", "<windowSec> 秒内发了
// <maxMsgs> 条以上"; the count starts again), else, when `repeatMax` is above
// 0 and the same raw message came `repeatMax` times in a row ("repeat", "连续重复
// 发送 <repeatMax> 次"; the run starts again).
SpamHit checkSpam(SpamState& state, const AntiSpamCfg& section, std::string_view raw,
                  SteadyTime now);

}  // namespace bw
