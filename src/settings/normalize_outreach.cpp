// Normalisation of the outreach sections: lead capture, live events, reminders.
#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "core/quote.hpp"
#include "core/text.hpp"
#include "settings/clean_values.hpp"
#include "settings/normalize.hpp"
#include "settings/time_text.hpp"

namespace bw {

using namespace settings_detail;

namespace {

constexpr std::size_t kMaxReminds = 5;
constexpr std::int64_t kMaxRemindMinutes = 1440;
constexpr auto kPastLiveKept = std::chrono::hours(24 * 7);

// At most five distinct offsets of 0..1440 minutes, latest reminder first.
NumberList pickReminds(const NumberList& values) {
  NumberList taken;
  for (std::int64_t m : values) {
    // The limit applies in the order of the list, before sorting: 0, 5, 10, 15, 30, 60 keeps the
    // first five and gives 30, 15, 10, 5, 0, without 60.
    if (taken.size() >= kMaxReminds) break;
    if (m < 0 || m > kMaxRemindMinutes || std::ranges::find(taken, m) != taken.end()) continue;
    taken.push_back(m);
  }
  std::ranges::sort(taken, std::greater<>());
  return taken;
}

// The first thing wrong with a cleaned reminder, or an empty text.
std::string reminderProblem(const Reminder& r) {
  if (r.qq <= 0) return "没有填写 QQ 号";
  if (!parseMonthDay(r.date)) {
    return fmt::format("日期格式应为 MM-DD 或 YYYY-MM-DD：{}", bw::quoted(r.date));
  }
  // Tests the end of the text, so it relies on the date having been trimmed and its slashes turned
  // into hyphens by the caller.
  if (r.lunar && r.date.ends_with("-31")) return "农历日期最大是三十";
  if (!isClockTime(r.time)) return fmt::format("时间格式应为 HH:MM：{}", bw::quoted(r.time));
  if (!r.useAI && r.message.empty()) return "没有填写私信内容";
  return {};
}

}  // namespace

void normalizeLeads(LeadCfg& leads) {
  std::vector<std::string> kept;
  for (const auto& keyword : leads.keywords) {
    if (kept.size() >= 100) break;
    // Cut before the comparison, so two keywords that differ only after the 30th character count
    // as repeats and the first one stays.
    std::string k(cutRunes(trimSpace(keyword), 30));
    if (k.empty() || std::ranges::find(kept, k) != kept.end()) continue;
    kept.push_back(std::move(k));
  }
  leads.keywords = std::move(kept);
  if (leads.cooldownMin == 0) leads.cooldownMin = 10;
  clamp(leads.cooldownMin, 1, 1440);
}

Result<void> normalizeLives(Settings& s, bool strict, SysTime now) {
  if (s.lives.size() > kMaxLives) s.lives.resize(kMaxLives);
  std::vector<LiveEvent> kept;
  kept.reserve(s.lives.size());
  std::set<std::string> ids;
  for (LiveEvent& e : s.lives) {
    assignUniqueId(e.id, ids);
    trimAndCut(e.title, 60);
    trimAndCut(e.message, 1000);
    keepPositiveUnique(e.groups);

    // The browser's date-time field writes "YYYY-MM-DDTHH:MM".
    if (auto t = e.start.find('T'); t != std::string::npos) e.start[t] = ' ';
    // Trimmed after the "T" has become a space and before parsing; the error message below quotes
    // this cleaned text.
    e.start = std::string(trimSpace(e.start));
    auto start = parseLocalMinute(e.start);
    if (!start) {
      if (strict) return failf("开播时间格式应为 YYYY-MM-DD HH:MM：{}", bw::quoted(e.start));
      continue;
    }
    // Written back from the parsed value, so the stored start has one uniform format.
    e.start = formatLocalMinute(*start);
    // A one-off event that started on 1 March at 20:00 is kept up to 8 March at 20:00 and dropped
    // after that, without an error in strict mode too. Weekly events are exempt because their
    // start date may lie far back.
    if (!e.weekly && now - toSysTime(*start) > kPastLiveKept) continue;

    e.remind = pickReminds(e.remind);
    if (e.remind.empty()) {
      if (strict) return failf("开播提醒“{}”至少要选一个提醒时间", e.title);
      // Lenient mode repairs an event left without a valid offset by giving it the single offset 0
      // instead of dropping it.
      e.remind = {0};
    }
    // An empty title is refused in strict mode only; a lenient pass keeps the event untitled.
    if (e.title.empty() && strict) return fail("开播提醒没有填写直播主题");
    kept.push_back(std::move(e));
  }
  s.lives = std::move(kept);
  return {};
}

Result<void> normalizeReminders(Settings& s, bool strict) {
  if (s.reminders.size() > kMaxReminders) s.reminders.resize(kMaxReminders);
  std::vector<Reminder> kept;
  kept.reserve(s.reminders.size());
  std::set<std::string> ids;
  for (Reminder& r : s.reminders) {
    assignUniqueId(r.id, ids);
    if (r.kind != "birthday" && r.kind != "anniversary") r.kind = "other";
    trimAndCut(r.name, 50);
    // Both date forms then reach the check with hyphens: "1990/05/20" becomes "1990-05-20".
    std::ranges::replace(r.date, '/', '-');
    r.date = std::string(trimSpace(r.date));
    trimAndCut(r.message, 2000);

    // The check runs on the cleaned fields, so a message of white space only counts as empty and
    // is accepted only with useAI.
    if (auto problem = reminderProblem(r); !problem.empty()) {
      if (strict) {
        // The error names the reminder by its recipient's name, or by the number when there is no
        // name.
        return failf("定时私信（{}）{}", r.name.empty() ? std::to_string(r.qq.value) : r.name,
                     problem);
      }
      continue;
    }
    kept.push_back(std::move(r));
  }
  s.reminders = std::move(kept);
  return {};
}

}  // namespace bw
