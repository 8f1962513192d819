#include "web/routes_moderation.hpp"

#include <algorithm>
#include <charconv>

#include "account/account.hpp"
#include "core/csv.hpp"
#include "core/json_record.hpp"
#include "core/local_time.hpp"
#include "core/text.hpp"
#include "web/answer.hpp"
#include "web/csv_answer.hpp"
#include "web/routes.hpp"

namespace bw {

namespace {

using web::Request;
using web::Response;

constexpr std::size_t kSearchTextMax = 100;

struct ModerationAnswer {
  std::vector<ModerationRecord> records;
  std::string next;  // the cursor of the next page; empty on the last

  static constexpr auto jsonFields() {
    return std::tuple{field("records", &ModerationAnswer::records),
                      field("next", &ModerationAnswer::next, kOmitEmpty)};
  }
};

struct HitsAnswer {
  std::vector<RuleHits> hits;
  static constexpr auto jsonFields() { return std::tuple{field("hits", &HitsAnswer::hits)}; }
};

// A whole base-10 number, or nullopt.
std::optional<std::int64_t> wholeNumber(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool isOneOf(std::string_view value, const auto& list) {
  return std::ranges::find(list, value) != list.end();
}

// The filter of a request's query, or the operator's text of what is wrong.
Result<ModerationFilter> filterOf(const Request& req) {
  ModerationFilter filter;
  auto has = [&](std::string_view key) { return req.query.contains(std::string(key)); };
  auto positive = [&](std::string_view key, std::string_view wrong) -> Result<std::string> {
    if (!has(key)) return std::string();
    auto number = wholeNumber(req.queryValue(key));
    if (!number || *number <= 0) return fail(std::string(wrong));
    return std::to_string(*number);
  };
  auto time = [&](std::string_view key, std::string_view wrong,
                  std::optional<std::int64_t>& out) -> Result<void> {
    if (!has(key)) return {};
    auto number = wholeNumber(req.queryValue(key));
    if (!number || *number < 0) return fail(std::string(wrong));
    out = *number;
    return {};
  };

  auto gid = positive("group", "群号格式不正确");
  if (!gid) return std::unexpected(gid.error());
  filter.gid = *gid;
  auto member = positive("member", "成员号码格式不正确");
  if (!member) return std::unexpected(member.error());
  filter.member = *member;

  filter.kind = req.queryValue("kind");
  if (has("kind") && !isOneOf(filter.kind, kModerationKinds)) {
    return fail(fmt::format("未知的记录类型：{}", filter.kind));
  }
  filter.action = req.queryValue("action");
  if (has("action") && !isOneOf(filter.action, kModerationActions)) {
    return fail(fmt::format("未知的处理动作：{}", filter.action));
  }
  filter.outcome = req.queryValue("outcome");
  if (has("outcome") && filter.outcome != kOutcomeDone && filter.outcome != kOutcomeFailed) {
    return fail("处理结果只能是 done 或 failed");
  }
  if (auto r = time("since", "开始时间格式不正确", filter.since); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = time("until", "结束时间格式不正确", filter.until); !r) {
    return std::unexpected(r.error());
  }
  filter.text = std::string(trimSpace(req.queryValue("q")));
  if (runeCount(filter.text) > kSearchTextMax) {
    return fail(fmt::format("搜索文字不能超过 {} 个字", kSearchTextMax));
  }
  if (has("limit")) {
    auto limit = wholeNumber(req.queryValue("limit"));
    if (!limit || *limit < 1 || *limit > std::int64_t(kModerationPageMax)) {
      return fail(fmt::format("每页条数应为 1 到 {}", kModerationPageMax));
    }
    filter.limit = static_cast<std::size_t>(*limit);
  }
  if (has("before")) {
    auto before = wholeNumber(req.queryValue("before"));
    if (!before || *before <= 0) return fail("翻页位置无效");
    filter.before = *before;
  }
  return filter;
}

// The operator's words for the log's kinds, actions and outcomes in the CSV file.
std::string_view kindLabel(std::string_view kind) {
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"reply", "自动回复"},       {"banned_word", "违规词"},  {"link", "链接"},
      {"card", "分享卡片"},        {"forward", "合并转发"},    {"flood", "刷屏"},
      {"repeat", "重复发送"},      {"newcomer", "新人发链接"}, {"blacklist", "黑名单"},
      {"join_review", "入群审核"}, {"sweep", "黑名单清理"}};
  for (const auto& [key, label] : kLabels) {
    if (key == kind) return label;
  }
  return kind;
}

std::string_view actionLabel(std::string_view action) {
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"reply", "回复"},  {"delete", "撤回"}, {"warn", "警告"},
      {"remove", "移出"}, {"refuse", "拒绝"}, {"approve", "同意"}};
  for (const auto& [key, label] : kLabels) {
    if (key == action) return label;
  }
  return action;
}

// Every record that passes `filter` from its cursor on, newest first, as the
// CSV document.
Result<std::string> csvOf(ModerationLog& log, ModerationFilter filter) {
  CsvWriter csv({"时间", "群号", "群名", "号码", "成员", "LID", "类型", "规则", "详情", "处理",
                 "结果", "错误", "内容"});
  filter.limit = kModerationPageMax;
  for (;;) {
    auto page = log.query(filter);
    if (!page) return std::unexpected(page.error());
    for (const auto& r : page->records) {
      const SysTime at = fromUnixMs(r.at);
      csv.addRow({localDate(at) + " " + localTimeOfDay(at), r.gid, r.group, r.member, r.memberName,
                  r.lid, kindLabel(r.kind), r.ruleId, r.detail, actionLabel(r.action),
                  r.outcome == kOutcomeDone ? "成功" : "失败", r.error, r.text});
    }
    if (!page->next) break;
    filter.before = page->next;
  }
  return std::move(csv).take();
}

// The start of the local day of `now`.
SysTime localMidnight(SysTime now) {
  const LocalTime local = localTime(now);
  const auto intoDay = std::chrono::hours(local.hour) + std::chrono::minutes(local.minute) +
                       std::chrono::seconds(local.second);
  return std::chrono::floor<std::chrono::seconds>(now) - intoDay;
}

// Runs `handle` with the account's log; 404 when it has none.
auto withLog(ModerationLogs& logs, auto handle) {
  return [&logs, handle](Request& req, Response& res, Account& account) {
    ModerationLog* log = logs.find(account.id);
    if (log == nullptr) {
      web::respondErr(res, 404, "这个账号没有处理记录");
      return;
    }
    handle(req, res, account, *log);
  };
}

}  // namespace

void web::registerModerationRoutes(Panel& panel, ModerationLogs& logs, const Clock& clock) {
  plug(panel, "GET", "/api/a/{acc}/moderation",
       withLog(logs, [](Request& req, Response& res, Account&, ModerationLog& log) {
         auto filter = filterOf(req);
         if (!filter) {
           web::respondErr(res, 400, filter.error().text);
           return;
         }
         auto page = log.query(*filter);
         if (!page) {
           web::respondErr(res, 500, page.error().text);
           return;
         }
         ModerationAnswer answer{std::move(page->records),
                                 page->next ? std::to_string(*page->next) : std::string()};
         web::respond(res, 200, answer);
       }));

  plug(panel, "GET", "/api/a/{acc}/moderation.csv",
       withLog(logs, [&clock](Request& req, Response& res, Account& account, ModerationLog& log) {
         auto filter = filterOf(req);
         if (!filter) {
           web::respondErr(res, 400, filter.error().text);
           return;
         }
         auto csv = csvOf(log, *filter);
         if (!csv) {
           web::respondErr(res, 500, csv.error().text);
           return;
         }
         web::respondCsv(res, web::csvFileName("moderation-" + account.id, clock.now()),
                         std::move(*csv));
       }));

  plug(panel, "GET", "/api/a/{acc}/rules/hits",
       withLog(logs, [&clock](Request&, Response& res, Account& account, ModerationLog& log) {
         const SysTime now = clock.now();
         auto found = log.ruleHits(now, localMidnight(now));
         if (!found) {
           web::respondErr(res, 500, found.error().text);
           return;
         }
         HitsAnswer answer;
         for (const Rule& rule : account.getSettings()->rules) {
           auto it = std::ranges::find(*found, rule.id, &RuleHits::ruleId);
           answer.hits.push_back(it != found->end() ? *it : RuleHits{.ruleId = rule.id});
         }
         web::respond(res, 200, answer);
       }));

  plug(panel, "GET", "/api/a/{acc}/moderation/today",
       withLog(logs, [&clock](Request&, Response& res, Account&, ModerationLog& log) {
         auto counts = log.doneSince(localMidnight(clock.now()));
         if (!counts) {
           web::respondErr(res, 500, counts.error().text);
           return;
         }
         web::respond(res, 200, *counts);
       }));
}

}  // namespace bw
