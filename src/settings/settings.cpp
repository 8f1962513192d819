#include "settings/settings.hpp"

#include <algorithm>
#include <iterator>
#include <tuple>

#include <re2/re2.h>

namespace bw {

namespace {

// Each key of the field table has its one place in the section list, and the
// list names no other key.
constexpr bool everyKeyHasItsSection() {
  return std::apply(
      [](const auto&... field) {
        return sizeof...(field) == std::size(kSettingsSections) &&
               ((std::ranges::count(kSettingsSections, field.key, &SettingsSection::key) == 1) &&
                ...);
      },
      Settings::jsonFields());
}
static_assert(everyKeyHasItsSection(), "every key of Settings belongs in kSettingsSections");

}  // namespace

bool Rule::matches(std::string_view text) const {
  // Any match value other than "exact" or "regex" falls through to the substring search, where an
  // empty keyword hits every text.
  if (match == "exact") return text == keyword;
  // The null test comes first because a keyword that failed to compile leaves no pattern to
  // dereference.
  if (match == "regex") return pattern && RE2::PartialMatch(text, *pattern);
  return text.find(keyword) != std::string_view::npos;
}

bool Settings::isManaged(std::int64_t group) const {
  return std::ranges::find(managedGroups, group) != managedGroups.end();
}

Settings defaultSettings() {
  Settings s;
  s.welcome.message = "欢迎 {at} 加入本群！请先看看群描述。";
  s.autoReplyCooldown = 5;
  s.broadcast = {.intervalSec = 15, .dailyCap = 30};
  s.antiSpam.maxMsgs = 6;
  s.antiSpam.windowSec = 10;
  s.antiSpam.repeatMax = 3;
  s.antiSpam.recall = true;
  s.adBlock.link = true;
  s.adBlock.card = true;
  s.adBlock.recall = true;
  s.adBlock.warn = "{at} 请勿发送广告";
  s.newbie.noLinkMinutes = 60;
  s.cardRule.pattern = "^.+-.+$";
  s.cardRule.remind = "{at} 请把群名片改成“城市-昵称”的格式";
  s.cardRule.cooldownHours = 24;
  s.joinReview.noMatch = "ignore";
  s.joinReview.rejectReason = "验证信息不正确";
  s.leads.cooldownMin = 10;
  return s;
}

}  // namespace bw
