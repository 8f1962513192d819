#include "web/routes_activity.hpp"

#include <charconv>

#include "account/account.hpp"
#include "core/csv.hpp"
#include "core/json_record.hpp"
#include "web/answer.hpp"
#include "web/csv_answer.hpp"
#include "web/routes.hpp"

namespace bw {

namespace {

constexpr int kReportDays = 14;

// The query value as a base-10 number; 0 (all groups) when it is none.
std::int64_t groupOf(const std::string& text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

// The report's day rows, newest first, as the statistics view shows them.
std::string activityCsv(const ActivityReport& report) {
  CsvWriter csv({"日期", "发言", "入群", "退群"});
  for (const auto& day : report.days) {
    csv.addRow({day.date, std::to_string(day.msgs), std::to_string(day.joins),
                std::to_string(day.leaves)});
  }
  return std::move(csv).take();
}

}  // namespace

void web::registerActivityRoutes(Panel& panel) {
  plug(panel, "GET", "/api/a/{acc}/activity",
       [](web::Request& req, web::Response& res, Account& account) {
         web::respond(res, 200, account.act.report(groupOf(req.queryValue("gid")), kReportDays));
       });
  plug(panel, "GET", "/api/a/{acc}/activity.csv",
       [](web::Request& req, web::Response& res, Account& account) {
         const std::int64_t gid = groupOf(req.queryValue("gid"));
         std::string stem = "activity-" + account.id;
         if (gid != 0) stem += "-" + std::to_string(gid);
         web::respondCsv(res, web::csvFileName(stem, account.clock().now()),
                         activityCsv(account.act.report(gid, kReportDays)));
       });
}

}  // namespace bw
