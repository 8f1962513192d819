/*
 * Reads and empties the lead log of the account named in the path; both handlers look the log up
 * by account id on each request and keep nothing between calls.
 */
#include "web/routes_leads.hpp"

#include "core/json_record.hpp"
#include "web/answer.hpp"
#include "web/routes.hpp"

namespace bw {

namespace {

using web::Request;
using web::Response;

struct Cleared {
  bool ok = true;
  static constexpr auto jsonFields() { return std::tuple{field("ok", &Cleared::ok)}; }
};

}  // namespace

void web::registerLeadRoutes(Panel& panel, LeadStores& leads) {
  plug(panel, "GET", "/api/a/{acc}/leads", [&leads](Request&, Response& res, Account& acc) {
    web::respond(res, 200, leads.leadsOf(acc.id).list());
  });
  plug(panel, "DELETE", "/api/a/{acc}/leads", [&leads](Request&, Response& res, Account& acc) {
    // Success is reported only after clear() has returned without an error.
    if (auto cleared = leads.leadsOf(acc.id).clear(); !cleared) {
      web::respondErr(res, 500, cleared.error().text);
      return;
    }
    web::respond(res, 200, Cleared{});
  });
}

}  // namespace bw
