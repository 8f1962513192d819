#include "web/routes_activity.hpp"

#include <charconv>

#include "account/account.hpp"
#include "core/json_record.hpp"
#include "web/answer.hpp"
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

}  // namespace

void web::registerActivityRoutes(Panel& panel) {
  plug(panel, "GET", "/api/a/{acc}/activity",
       [](web::Request& req, web::Response& res, Account& account) {
         web::respond(res, 200, account.act.report(groupOf(req.queryValue("gid")), kReportDays));
       });
}

}  // namespace bw
