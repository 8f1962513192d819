#include "automation/spam_check.hpp"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "automation/aged_table.hpp"

namespace bw {

SpamHit checkFlood(SpamState& state, const AntiSpamCfg& section, SteadyTime now) {
  const Duration window = std::chrono::seconds(section.windowSec);
  std::erase_if(state.times, [&](SteadyTime t) { return ageOf(t, now) >= window; });
  state.times.push_back(now);
  if (state.times.size() <= static_cast<std::size_t>(std::max<std::int64_t>(section.maxMsgs, 0)))
    return {};
  state.times.clear();
  return {"flood", fmt::format("{} 秒内发了 {} 条以上", std::int64_t(section.windowSec),
                               std::int64_t(section.maxMsgs))};
}

SpamHit checkRepeat(SpamState& state, const AntiSpamCfg& section, std::string_view raw) {
  if (section.repeatMax <= 0) return {};
  const std::size_t rawHash = std::hash<std::string_view>{}(raw);
  if (state.repeat > 0 && state.lastRaw == rawHash && state.lastSize == raw.size()) {
    ++state.repeat;
  } else {
    state.lastRaw = rawHash;
    state.lastSize = raw.size();
    state.repeat = 1;
  }
  if (state.repeat < section.repeatMax) return {};
  state.repeat = 0;
  return {"repeat", fmt::format("连续重复发送 {} 次", std::int64_t(section.repeatMax))};
}

SpamHit checkSpam(SpamState& state, const AntiSpamCfg& section, std::string_view raw,
                  SteadyTime now) {
  if (SpamHit flood = checkFlood(state, section, now); !flood.kind.empty()) return flood;
  return checkRepeat(state, section, raw);
}

}  // namespace bw
