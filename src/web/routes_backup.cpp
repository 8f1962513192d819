#include "web/routes_backup.hpp"

#include "account/backup.hpp"
#include "core/json_record.hpp"
#include "web/answer.hpp"
#include "web/routes.hpp"

namespace bw {

namespace {

using web::Request;
using web::Response;

struct CopyRequest {
  std::vector<std::string> targets;
  std::vector<std::string> parts;
  static constexpr auto jsonFields() {
    return std::tuple{field("targets", &CopyRequest::targets), field("parts", &CopyRequest::parts)};
  }
};

struct CopyAnswer {
  std::vector<std::string> done;
  static constexpr auto jsonFields() { return std::tuple{field("done", &CopyAnswer::done)}; }
};

struct RestoreAnswer {
  std::vector<std::string> restored;
  std::vector<std::string> skipped;
  static constexpr auto jsonFields() {
    return std::tuple{field("restored", &RestoreAnswer::restored),
                      field("skipped", &RestoreAnswer::skipped)};
  }
};

}  // namespace

void web::registerBackupRoutes(Panel& panel, const Accounts& accounts, GlobalStore& global,
                               const Clock& clock) {
  plug(panel, "POST", "/api/a/{acc}/copy", [&accounts](Request& req, Response& res, Account& acc) {
    CopyRequest body;
    if (!web::decodeBody(req, res, body)) return;
    if (body.targets.empty() || body.parts.empty()) {
      web::respondErr(res, 400, "请选择要复制的内容和目标账号");
      return;
    }
    auto done = copySettings(acc, accounts, body.targets, body.parts);
    if (!done) {
      web::respondErr(res, 400, done.error().text);
      return;
    }
    web::respond(res, 200, CopyAnswer{std::move(*done)});
  });

  plug(panel, "GET", "/api/backup", [&accounts, &global, &clock](Request&, Response& res) {
    std::string date = localDate(clock.now());
    std::erase(date, '-');
    res.headers.set("Content-Disposition", "attachment; filename=bwdesk-backup-" + date + ".json");
    web::respond(res, 200, makeBackup(accounts, global, clock));
  });

  plug(panel, "POST", "/api/restore", [&accounts, &global, &clock](Request& req, Response& res) {
    auto body = web::readBody(req, web::kMaxRestoreBody);
    if (!body) {
      web::respondErr(res, 400, "文件过大");
      return;
    }
    auto restored = restoreBackup(*body, accounts, global, clock);
    if (!restored) {
      web::respondErr(res, 400, restored.error().text);
      return;
    }
    web::respond(res, 200, RestoreAnswer{restored->restored, restored->skipped});
  });
}

}  // namespace bw
