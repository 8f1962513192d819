#include "web/routes_settings.hpp"

#include "automation/blacklist.hpp"
#include "core/csv.hpp"
#include "core/json_record.hpp"
#include "core/local_time.hpp"
#include "global/blacklist_import.hpp"
#include "settings/patch.hpp"
#include "web/answer.hpp"
#include "web/csv_answer.hpp"
#include "web/routes.hpp"

namespace bw {

namespace {

using web::Request;
using web::Response;

struct BlacklistAdd {
  std::vector<ID> qq;
  std::string reason;
  static constexpr auto jsonFields() {
    return std::tuple{field("qq", &BlacklistAdd::qq), field("reason", &BlacklistAdd::reason)};
  }
};

struct SweepAnswer {
  std::vector<SweepResult> results;
  static constexpr auto jsonFields() { return std::tuple{field("results", &SweepAnswer::results)}; }
};

struct BlacklistImportRequest {
  std::string text;
  std::string reason;  // for the lines that bring none
  static constexpr auto jsonFields() {
    return std::tuple{field("text", &BlacklistImportRequest::text),
                      field("reason", &BlacklistImportRequest::reason)};
  }
};

struct BlacklistImportAnswer {
  std::int64_t added = 0;
  std::int64_t already = 0;
  std::vector<ImportRefusal> refused;
  std::vector<BlackEntry> blacklist;  // the whole list after the import
  static constexpr auto jsonFields() {
    return std::tuple{field("added", &BlacklistImportAnswer::added),
                      field("already", &BlacklistImportAnswer::already),
                      field("refused", &BlacklistImportAnswer::refused),
                      field("blacklist", &BlacklistImportAnswer::blacklist)};
  }
};

std::int64_t unixSeconds(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
}

// The list as a spreadsheet, in its stored order (oldest first).
std::string blacklistCsv(const std::vector<BlackEntry>& list) {
  CsvWriter csv({"号码", "原因", "加入时间"});
  for (const auto& e : list) {
    const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(e.addedAt));
    csv.addRow({std::to_string(e.qq), e.reason, localDate(at) + " " + localTimeOfDay(at)});
  }
  return std::move(csv).take();
}

// Answers the blacklist after `change`, or 500 with the save error.
void changeBlacklist(GlobalStore& global, Response& res, const GlobalStore::Change& change) {
  auto saved = global.updateGlobal(change);
  if (!saved) {
    web::respondErr(res, 500, saved.error().text);
    return;
  }
  // Uses the state this update returned; a fresh getGlobal() could already hold another request's
  // change.
  web::respond(res, 200, (*saved)->blacklist);
}

}  // namespace

void web::registerSettingsRoutes(Panel& panel, GlobalStore& global, const Accounts& accounts,
                                 const Clock& clock, ModerationLogs& moderation) {
  plug(panel, "GET", "/api/a/{acc}/settings",
       [](Request&, Response& res, Account& acc) { web::respond(res, 200, *acc.getSettings()); });

  plug(panel, "PUT", "/api/a/{acc}/settings", [](Request& req, Response& res, Account& acc) {
    auto body = web::readBody(req);
    if (!body) {
      web::respondErr(res, 400, body.error().text);
      return;
    }
    auto saved = acc.updateSettings([&](const Settings& current) {
      return applySettingsPatch(current, *body, acc.clock().now());
    });
    if (!saved) {
      web::respondErr(res, 400, saved.error().text);
      return;
    }
    web::respond(res, 200, **saved);
  });

  plug(panel, "GET", "/api/global",
       [&global](Request&, Response& res) { web::respond(res, 200, global.getGlobal()->alert); });

  plug(panel, "PUT", "/api/global", [&global](Request& req, Response& res) {
    AlertCfg alert;
    if (!web::decodeBody(req, res, alert)) return;
    auto saved = global.updateGlobal([&alert](Global& g) -> Result<void> {
      g.alert = alert;
      return {};
    });
    if (!saved) {
      web::respondErr(res, 500, saved.error().text);
      return;
    }
    web::respond(res, 200, (*saved)->alert);
  });

  plug(panel, "GET", "/api/blacklist", [&global](Request&, Response& res) {
    web::respond(res, 200, global.getGlobal()->blacklist);
  });

  plug(panel, "POST", "/api/blacklist", [&global, &clock](Request& req, Response& res) {
    BlacklistAdd add;
    if (!web::decodeBody(req, res, add)) return;
    const std::int64_t now = unixSeconds(clock);
    changeBlacklist(global, res, [&](Global& g) -> Result<void> {
      for (std::int64_t qq : add.qq) {
        if (qq <= 0) continue;
        bool listed =
            std::ranges::any_of(g.blacklist, [qq](const BlackEntry& e) { return e.qq == qq; });
        if (!listed) g.blacklist.push_back(BlackEntry{qq, add.reason, now});
      }
      return {};
    });
  });

  plug(panel, "GET", "/api/blacklist.csv", [&global, &clock](Request&, Response& res) {
    web::respondCsv(res, web::csvFileName("blacklist", clock.now()),
                    blacklistCsv(global.getGlobal()->blacklist));
  });

  plug(panel, "POST", "/api/blacklist/import", [&global, &clock](Request& req, Response& res) {
    BlacklistImportRequest body;
    if (!web::decodeBody(req, res, body)) return;
    const std::int64_t now = unixSeconds(clock);
    BlacklistImport outcome;
    auto saved = global.updateGlobal([&](Global& g) -> Result<void> {
      outcome = importBlacklist(body.text, body.reason, now, g.blacklist);
      return {};
    });
    if (!saved) {
      web::respondErr(res, 500, saved.error().text);
      return;
    }
    web::respond(res, 200,
                 BlacklistImportAnswer{outcome.added, outcome.already, std::move(outcome.refused),
                                       (*saved)->blacklist});
  });

  plug(panel, "DELETE", "/api/blacklist/{qq}", [&global](Request& req, Response& res) {
    const std::int64_t qq = req.pathInt("qq");
    changeBlacklist(global, res, [qq](Global& g) -> Result<void> {
      std::erase_if(g.blacklist, [qq](const BlackEntry& e) { return e.qq == qq; });
      return {};
    });
  });

  plug(panel, "POST", "/api/blacklist/{qq}/sweep",
       [&accounts, &moderation](Request& req, Response& res) {
         const std::int64_t qq = req.pathInt("qq");
         if (qq <= 0) {
           web::respondErr(res, 400, "QQ 号无效");
           return;
         }
         web::respond(res, 200, SweepAnswer{sweepBlacklisted(accounts, qq, req.stop, &moderation)});
       });
}

}  // namespace bw
