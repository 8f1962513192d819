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

// Adds the message arriving at `now` to the window: more than `maxMsgs`
// messages within `windowSec` seconds is a hit ("flood", "<windowSec> 秒内发了
// <maxMsgs> 条以上"), and the count starts again.
SpamHit checkFlood(SpamState& state, const AntiSpamCfg& section, SteadyTime now);

// Adds the raw message to the run of identical ones: with `repeatMax` above 0,
// the same raw message `repeatMax` times in a row is a hit ("repeat", "连续重复
// 发送 <repeatMax> 次"), and the run starts again.
SpamHit checkRepeat(SpamState& state, const AntiSpamCfg& section, std::string_view raw);

// Both, as the automation runs them: the repetition only when the flood test
// did not hit.
SpamHit checkSpam(SpamState& state, const AntiSpamCfg& section, std::string_view raw,
                  SteadyTime now);

}  // namespace bw
