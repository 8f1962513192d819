// Copying settings between accounts, the backup download and the restore upload.
#include "account/backup.hpp"
#include "app/app.hpp"
#include "core/json_record.hpp"
#include "web/answer.hpp"
#include "web/routes.hpp"

namespace bw {

namespace {

using web::Request;
using web::Response;

constexpr std::size_t kMaxRestoreBody = 20 * 1024 * 1024;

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

void registerBackupRoutes(App& app) {
  using web::plug;
  plug(app.panel, "POST", "/api/a/{acc}/copy", [&app](Request& req, Response& res, Account& acc) {
    CopyRequest body;
    if (!web::decodeBody(req, res, body)) return;
    if (body.targets.empty() || body.parts.empty()) {
      web::respondErr(res, 400, "请选择要复制的内容和目标账号");
      return;
    }
    auto done = copySettings(acc, app.accounts, body.targets, body.parts);
    if (!done) {
      web::respondErr(res, 400, done.error().text);
      return;
    }
    web::respond(res, 200, CopyAnswer{std::move(*done)});
  });

  plug(app.panel, "GET", "/api/backup", [&app](Request&, Response& res) {
    std::string date = localDate(app.clock.now());
    std::erase(date, '-');
    res.headers.set("Content-Disposition", "attachment; filename=bwdesk-backup-" + date + ".json");
    web::respond(res, 200, makeBackup(app.accounts, app.global, app.clock));
  });

  plug(app.panel, "POST", "/api/restore", [&app](Request& req, Response& res) {
    auto body = web::readBody(req, kMaxRestoreBody);
    if (!body) {
      web::respondErr(res, 400, "文件过大");
      return;
    }
    auto restored = restoreBackup(*body, app.accounts, app.global, app.clock);
    if (!restored) {
      web::respondErr(res, 400, restored.error().text);
      return;
    }
    web::respond(res, 200, RestoreAnswer{restored->restored, restored->skipped});
  });
}

}  // namespace bw
