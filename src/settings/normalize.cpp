#include "settings/normalize.hpp"

#include <set>
#include <string_view>

#include <re2/re2.h>

#include "core/media_names.hpp"
#include "core/quote.hpp"
#include "core/text.hpp"
#include "settings/clean_values.hpp"
#include "settings/time_text.hpp"

namespace bw {

using namespace settings_detail;

namespace {

constexpr std::int64_t kMaxMuteSeconds = 2592000;  // 30 days
constexpr std::int64_t kMaxSendBudget = 100000;

// Compiles an operator-typed pattern; null when it does not compile.
std::shared_ptr<const re2::RE2> compilePattern(const std::string& pattern) {
  RE2::Options options;
  // A pattern that does not compile is an expected input here and is reported by the null result,
  // so RE2 need not log it.
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(pattern, options);
  if (!re->ok()) return nullptr;
  return re;
}

Result<void> normalizeRules(Settings& s, bool strict) {
  // The limit counts entries as they arrive: an empty rule among the first 500 takes a place
  // although it is dropped below.
  if (s.rules.size() > kMaxRules) s.rules.resize(kMaxRules);
  std::vector<Rule> kept;
  kept.reserve(s.rules.size());
  for (Rule& r : s.rules) {
    cutTo(r.keyword, 200);
    if (r.keyword.empty()) continue;
    assignId(r.id);
    if (r.type != "ban") r.type = "reply";
    if (r.match != "exact" && r.match != "regex") r.match = "contains";
    cutTo(r.reply, 2000);
    offOrAtMost(r.muteSeconds, kMaxMuteSeconds);
    keepPositiveUnique(r.groups);
    // Cleared first so that a rule changed from "regex" to another match does not keep its former
    // pattern.
    r.pattern.reset();
    if (r.match == "regex") {
      r.pattern = compilePattern("(?i)" + r.keyword);
      // In lenient mode the rule stays in the list with a null pattern, so code that matches regex
      // rules must check the pointer.
      if (!r.pattern && strict) return failf("正则无效：{}", r.keyword);
    }
    kept.push_back(std::move(r));
  }
  s.rules = std::move(kept);
  return {};
}

// Stores an allowed domain bare: no scheme, no trailing "/", no leading "www.".
std::string bareDomain(std::string_view d) {
  for (std::string_view prefix : {"https://", "http://"}) {
    if (d.starts_with(prefix)) d.remove_prefix(prefix.size());
  }
  if (d.ends_with('/')) d.remove_suffix(1);
  if (d.starts_with("www.")) d.remove_prefix(4);
  return std::string(d);
}

void normalizeAdBlock(AdBlockCfg& ad) {
  std::vector<std::string> domains;
  // Lower-casing happens here, before bareDomain, whose prefix comparisons know lower case only.
  for (const auto& d : cleanStrings(ad.allowDomains, 100, 100, true)) {
    // "https://" alone would leave an empty domain, which allows nothing.
    if (auto bare = bareDomain(d); !bare.empty()) domains.push_back(std::move(bare));
  }
  ad.allowDomains = std::move(domains);
  offOrAtMost(ad.muteSeconds, kMaxMuteSeconds);
  cutTo(ad.warn, 500);
}

Result<void> validateCardRule(CardRuleCfg& card, bool strict) {
  trimAndCut(card.pattern, 200);
  cutTo(card.remind, 500);
  clamp(card.cooldownHours, 1, 720);
  bool compiled = false;
  // The compiled object is used only for this check and not stored. An empty pattern counts as not
  // compiled, which strict mode accepts as long as the card rule is switched off.
  if (!card.pattern.empty()) {
    compiled = compilePattern(card.pattern) != nullptr;
    if (!compiled && strict) return failf("群名片格式（正则）无效：{}", card.pattern);
  }
  if (card.enabled && !compiled && strict) return fail("开启群名片规范时必须填写格式");
  return {};
}

void normalizeJoinReview(JoinReviewCfg& join) {
  join.keywords = cleanStrings(join.keywords, 50, 100, false);
  offOrAtMost(join.minLevel, 64);
  if (join.noMatch != "reject") join.noMatch = "ignore";
  cutTo(join.rejectReason, 100);
}

// WhatsApp has no per-member mute, no group nickname, and join requests carry
// neither message nor level.
void resetForWhatsApp(Settings& s) {
  s.antiSpam.muteSeconds = 0;
  s.adBlock.muteSeconds = 0;
  s.newbie.muteSeconds = 0;
  for (Rule& r : s.rules) r.muteSeconds = 0;
  s.cardRule.enabled = false;
  s.joinReview.keywords.clear();
  s.joinReview.minLevel = 0;
  s.joinReview.noMatch = "ignore";
}

void keepWeekdays(NumberList& days) {
  bool seen[7] = {};
  NumberList kept;
  for (std::int64_t d : days) {
    // The range test must come before seen[d], which has room for 0 to 6 only. The days 5, 7, 1, 5
    // become 5, 1: the order of the list is kept.
    if (d < 0 || d > 6 || seen[d]) continue;
    seen[d] = true;
    kept.push_back(d);
  }
  days = std::move(kept);
}

Result<void> normalizeSchedules(Settings& s, bool strict) {
  if (s.schedules.size() > kMaxSchedules) s.schedules.resize(kMaxSchedules);
  std::vector<Schedule> kept;
  kept.reserve(s.schedules.size());
  std::set<std::string> ids;
  for (Schedule& sc : s.schedules) {
    // The id is taken even when the schedule is dropped further down, so a later entry with the
    // same id still gets a new one.
    assignUniqueId(sc.id, ids);
    if (sc.type != "banOn" && sc.type != "banOff" && sc.type != "ai") sc.type = "notice";
    if (!isClockTime(sc.time)) {
      if (strict) return failf("定时任务时间格式应为 HH:MM：{}", bw::quoted(sc.time));
      continue;
    }
    keepWeekdays(sc.days);
    keepPositiveUnique(sc.groups);
    trimAndCut(sc.message, 2000);
    trimAndCut(sc.reference, 6000);
    // Only library items: uploaded media expire after a week.
    if (sc.type != "notice" || !isLibraryRef(sc.media)) sc.media.clear();
    // Fields the type does not use are cleared before the content check. A notice that has nothing
    // but a reference therefore counts as empty, while an AI schedule may consist of a reference
    // alone.
    if (sc.type != "ai") sc.reference.clear();
    bool needsContent = sc.type == "notice" || sc.type == "ai";
    if (needsContent && sc.message.empty() && sc.reference.empty() && sc.media.empty()) {
      if (strict) return failf("{} 的定时通知没有填写内容", sc.time);
      continue;
    }
    kept.push_back(std::move(sc));
  }
  s.schedules = std::move(kept);
  return {};
}

}  // namespace

std::vector<std::string> cleanStrings(const std::vector<std::string>& list, std::size_t maxCount,
                                      std::size_t maxLength, bool lower) {
  std::vector<std::string> out;
  for (const auto& item : list) {
    // Only kept entries count towards the limit, so blank ones do not use up places. Repeated
    // entries are kept.
    if (out.size() >= maxCount) break;
    std::string text(trimSpace(item));
    if (lower) text = toLowerAscii(text);
    if (text.empty()) continue;
    cutTo(text, maxLength);
    out.push_back(std::move(text));
  }
  return out;
}

Result<void> normalizeSettings(Settings& s, bool strict, SysTime now) {
  keepPositiveUnique(s.managedGroups);
  keepPositiveUnique(s.whitelist);
  cutTo(s.welcome.message, 1000);
  offOrAtMost(s.autoReplyCooldown, 3600);

  if (s.broadcast.intervalSec > 3600) s.broadcast.intervalSec = 3600;
  if (s.broadcast.intervalSec <= 10) s.broadcast.intervalSec = 10;
  offOrAtMost(s.broadcast.dailyCap, 200);

  if (auto r = normalizeRules(s, strict); !r) return r;

  clamp(s.antiSpam.maxMsgs, 2, 100);
  clamp(s.antiSpam.windowSec, 1, 600);
  offOrAtMost(s.antiSpam.repeatMax, 50);
  offOrAtMost(s.antiSpam.muteSeconds, kMaxMuteSeconds);

  normalizeAdBlock(s.adBlock);

  offOrAtMost(s.newbie.muteSeconds, kMaxMuteSeconds);
  offOrAtMost(s.newbie.noLinkMinutes, 10080);  // seven days

  if (auto r = validateCardRule(s.cardRule, strict); !r) return r;
  normalizeJoinReview(s.joinReview);
  resetForWhatsApp(s);

  if (auto r = normalizeSchedules(s, strict); !r) return r;
  normalizeLeads(s.leads);
  for (FlexInt* budget : {&s.sendBudget.groupPerHour, &s.sendBudget.groupPerDay,
                          &s.sendBudget.privatePerHour, &s.sendBudget.privatePerDay}) {
    offOrAtMost(*budget, kMaxSendBudget);
  }
  if (auto r = normalizeLives(s, strict, now); !r) return r;
  return normalizeReminders(s, strict);
}

}  // namespace bw
