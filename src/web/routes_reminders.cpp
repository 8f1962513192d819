/*
 * Answers when reminders fall due next, how an account's reminders stand, and what text one would
 * send. The next-date route needs no account and works on the reminders in the body; the status
 * route reads the account's saved settings. The preview checks an unsaved reminder and composes
 * its text without storing it.
 */
#include "web/routes_reminders.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "core/json_record.hpp"
#include "core/local_time.hpp"
#include "core/text.hpp"
#include "settings/normalize.hpp"
#include "settings/time_text.hpp"
#include "web/answer.hpp"
#include "web/routes.hpp"

namespace bw {

namespace {

using web::Request;
using web::Response;

constexpr std::size_t kNextMax = 300;

struct NextAnswer {
  // -1 means that no next date was found.
  std::int64_t days = -1;
  std::string solar;
  std::string text;
  static constexpr auto jsonFields() {
    return std::tuple{field("days", &NextAnswer::days), field("solar", &NextAnswer::solar),
                      field("text", &NextAnswer::text)};
  }
};

struct TextAnswer {
  std::string text;
  static constexpr auto jsonFields() { return std::tuple{field("text", &TextAnswer::text)}; }
};

constexpr std::string_view kMonthNames[] = {"正", "二", "三", "四", "五", "六",
                                            "七", "八", "九", "十", "冬", "腊"};
constexpr std::string_view kDigits[] = {"一", "二", "三", "四", "五", "六", "七", "八", "九", "十"};

// Noon of the local day of t, the fixed point from which days are counted.
SysTime noonOf(SysTime t) {
  LocalTime local = localTime(t);
  return toSysTime(
      LocalMinute{.year = local.year, .month = local.month, .day = local.day, .hour = 12});
}

// Takes the reminder by value because it rewrites the date, turning 2/14 into 2-14. Each early
// return leaves days at -1; a lunar label already set stays in the answer even if no next date is
// found.
NextAnswer nextOf(Reminder r, SysTime now, SysTime todayNoon) {
  NextAnswer answer;
  std::ranges::replace(r.date, '/', '-');
  r.date = std::string(trimSpace(r.date));
  auto date = parseMonthDay(r.date);
  if (!date) return answer;
  if (r.lunar) answer.text = web::lunarLabel(date->month, date->day);
  if (r.lunar && answer.text.empty()) return answer;
  auto next = nextDate(r, now);
  if (!next) return answer;
  double hours = std::chrono::duration<double, std::ratio<3600>>(*next - todayNoon).count();
  // Rounds to the nearest whole day, so a clock change does not shift the count: 47 hours give
  // 1.96, plus 0.5 is 2.46, and floor makes it 2.
  answer.days = static_cast<std::int64_t>(std::floor(hours / 24 + 0.5));
  answer.solar = localDate(*next);
  return answer;
}

void next(Clock& clock, Request& req, Response& res) {
  std::vector<Reminder> list;
  if (!web::decodeBody(req, res, list)) return;
  // The time is read once, so all entries are measured against the same day even if midnight
  // passes meanwhile.
  const SysTime now = clock.now();
  const SysTime todayNoon = noonOf(now);
  std::vector<NextAnswer> out;
  const std::size_t n = std::min(list.size(), kNextMax);
  out.reserve(n);
  // One answer per reminder in the order sent, including those without a date, so the caller can
  // match them by position; entries after the 300th get none.
  for (std::size_t i = 0; i < n; ++i) out.push_back(nextOf(std::move(list[i]), now, todayNoon));
  web::respond(res, 200, out);
}

void status(ReminderStatuses& statuses, Response& res, Account& account) {
  web::respond(res, 200, statuses.remStatuses(account.id, account.getSettings()->reminders));
}

void preview(const AIWriter& ai, Request& req, Response& res, Account& account) {
  Reminder reminder;
  if (!web::decodeBody(req, res, reminder)) return;
  // normalizeReminders works on a Settings, so the reminder is wrapped in a temporary one and the
  // account's own settings stay untouched.
  Settings one;
  one.reminders.push_back(std::move(reminder));
  if (auto valid = normalizeReminders(one, true); !valid) {
    web::respondErr(res, 400, valid.error().text);
    return;
  }
  auto text = compose(one.reminders.front(), account.clock().now(), ai);
  if (!text) {
    web::respondErr(res, 400, text.error().text);
    return;
  }
  web::respond(res, 200, TextAnswer{std::move(*text)});
}

}  // namespace

std::string web::lunarLabel(int month, int day) {
  // Anything outside months 1 to 12 and days 1 to 30 gives an empty label, which nextOf treats as
  // no date. The check also keeps the table indexes below in range.
  if (month < 1 || month > 12 || day < 1 || day > 30) return {};
  std::string label = fmt::format("农历{}月", kMonthNames[month - 1]);
  if (day <= 10) {
    label += "初";
    label += kDigits[day - 1];
  } else if (day < 20) {
    label += "十";
    // Days 11 to 19 use entries 0 to 8, so 15 gives 十五. Day 20 has its own branch, as this one
    // would make it 十十.
    label += kDigits[day - 11];
  } else if (day == 20) {
    label += "二十";
  } else if (day < 30) {
    label += "廿";
    // Days 21 to 29 again use entries 0 to 8: 23 gives 廿三.
    label += kDigits[day - 21];
  } else {
    label += "三十";
  }
  return label;
}

void web::registerReminderRoutes(Panel& panel, ReminderStatuses& statuses, const AIWriter& ai,
                                 Clock& clock) {
  plug(panel, "POST", "/api/reminders/next",
       [&clock](Request& req, Response& res) { next(clock, req, res); });
  plug(panel, "GET", "/api/a/{acc}/reminders/status",
       [&statuses](Request&, Response& res, Account& account) { status(statuses, res, account); });
  plug(panel, "POST", "/api/a/{acc}/reminders/preview",
       [&ai](Request& req, Response& res, Account& account) { preview(ai, req, res, account); });
}

}  // namespace bw
