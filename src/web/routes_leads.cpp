#include "web/routes_leads.hpp"

#include "account/account.hpp"
#include "core/csv.hpp"
#include "core/json_record.hpp"
#include "core/local_time.hpp"
#include "web/answer.hpp"
#include "web/csv_answer.hpp"
#include "web/routes.hpp"

namespace bw {

namespace {

using web::Request;
using web::Response;

struct Cleared {
  bool ok = true;
  static constexpr auto jsonFields() { return std::tuple{field("ok", &Cleared::ok)}; }
};

// The log as a spreadsheet, newest first, times in local time.
std::string leadsCsv(const std::vector<LeadRecord>& records) {
  CsvWriter csv({"时间", "群号", "群名", "号码", "成员", "关键词", "内容"});
  for (const auto& r : records) {
    const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(r.time));
    csv.addRow({localDate(at) + " " + localTimeOfDay(at), std::to_string(r.groupId), r.groupName,
                std::to_string(r.userId), r.name, r.keyword, r.text});
  }
  return std::move(csv).take();
}

}  // namespace

void web::registerLeadRoutes(Panel& panel, LeadStores& leads) {
  plug(panel, "GET", "/api/a/{acc}/leads", [&leads](Request&, Response& res, Account& acc) {
    web::respond(res, 200, leads.leadsOf(acc.id).list());
  });
  plug(panel, "GET", "/api/a/{acc}/leads.csv", [&leads](Request&, Response& res, Account& acc) {
    web::respondCsv(res, web::csvFileName("leads-" + acc.id, acc.clock().now()),
                    leadsCsv(leads.leadsOf(acc.id).list()));
  });
  plug(panel, "DELETE", "/api/a/{acc}/leads", [&leads](Request&, Response& res, Account& acc) {
    if (auto cleared = leads.leadsOf(acc.id).clear(); !cleared) {
      web::respondErr(res, 500, cleared.error().text);
      return;
    }
    web::respond(res, 200, Cleared{});
  });
}

}  // namespace bw
