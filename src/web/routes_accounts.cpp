// Accounts, the account editor, the interface language and the app preferences.
#include "app/app.hpp"
#include "core/json_record.hpp"
#include "core/text.hpp"
#include "core/tokens.hpp"
#include "desktop/autostart.hpp"
#include "web/answer.hpp"
#include "web/routes.hpp"

namespace bw {

namespace {

using web::Request;
using web::Response;

struct AccountList {
  std::vector<AccountDef> accounts;
  std::int64_t max = static_cast<std::int64_t>(kMaxAccounts);
  static constexpr auto jsonFields() {
    return std::tuple{field("accounts", &AccountList::accounts), field("max", &AccountList::max)};
  }
};

struct Restarting {
  bool ok = true;
  bool restart = true;
  std::string key;
  static constexpr auto jsonFields() {
    return std::tuple{field("ok", &Restarting::ok), field("restart", &Restarting::restart),
                      field("key", &Restarting::key)};
  }
};

struct LangBody {
  std::string lang;
  static constexpr auto jsonFields() { return std::tuple{field("lang", &LangBody::lang)}; }
};

struct AppInfo {
  bool autostart = false;
  std::string version;
  std::string dataDir;
  static constexpr auto jsonFields() {
    return std::tuple{field("autostart", &AppInfo::autostart), field("version", &AppInfo::version),
                      field("dataDir", &AppInfo::dataDir)};
  }
};

struct AutostartBody {
  bool autostart = false;
  static constexpr auto jsonFields() {
    return std::tuple{field("autostart", &AutostartBody::autostart)};
  }
};

AppInfo appInfo(const App& app) {
  return AppInfo{desktop::autostartEnabled(), "1.0", app.dataDir.string()};
}

// The editor's list: ids exactly as sent (an empty one gets a new id), names
// trimmed (an empty one becomes "账号<position>").
std::vector<AccountDef> editedAccounts(std::vector<AccountDef> sent) {
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (sent[i].id.empty()) sent[i].id = "a" + randToken(4);
    sent[i].name = std::string(trimSpace(sent[i].name));
    if (sent[i].name.empty()) sent[i].name = fmt::format("账号{}", i + 1);
  }
  return sent;
}

}  // namespace

void registerAccountRoutes(App& app) {
  using web::plug;
  plug(app.panel, "GET", "/api/accounts", [&app](Request&, Response& res) {
    std::vector<AccountStatus> statuses;
    for (const auto& account : app.accounts.all()) statuses.push_back(account->status());
    web::respond(res, 200, statuses);
  });

  plug(app.panel, "GET", "/api/config/accounts", [&app](Request&, Response& res) {
    web::respond(res, 200, AccountList{.accounts = app.config.accounts});
  });

  plug(app.panel, "PUT", "/api/config/accounts", [&app](Request& req, Response& res) {
    std::vector<AccountDef> sent;
    if (!web::decodeBody(req, res, sent)) return;
    std::vector<AccountDef> accounts = editedAccounts(std::move(sent));
    if (auto valid = validateAccounts(accounts); !valid) {
      web::respondErr(res, 400, valid.error().text);
      return;
    }
    Config next = app.config;
    next.accounts = std::move(accounts);
    if (auto saved = saveConfig(app.root, next); !saved) {
      web::respondErr(res, 500, "保存失败：" + saved.error().text);
      return;
    }
    web::respond(res, 200, Restarting{.key = app.startKey});
    // Give the answer time to reach the page before this process goes away.
    app.tasks.spawn([&app](std::stop_token stop) {
      if (app.clock.sleepFor(std::chrono::milliseconds(400), stop)) app.restart();
    });
  });

  plug(app.panel, "GET", "/api/lang",
       [&app](Request&, Response& res) { web::respond(res, 200, LangBody{app.lang.current()}); });

  plug(app.panel, "PUT", "/api/lang", [&app](Request& req, Response& res) {
    LangBody body;
    if (!web::decodeBody(req, res, body)) return;
    app.lang.set(body.lang);
    web::respond(res, 200, LangBody{app.lang.current()});
  });

  plug(app.panel, "GET", "/api/app",
       [&app](Request&, Response& res) { web::respond(res, 200, appInfo(app)); });

  plug(app.panel, "PUT", "/api/app", [&app](Request& req, Response& res) {
    AutostartBody body;
    if (!web::decodeBody(req, res, body)) return;
    if (auto set = desktop::autostartSet(body.autostart); !set) {
      web::respondErr(res, 500, set.error().text);
      return;
    }
    web::respond(res, 200, appInfo(app));
  });
}

}  // namespace bw
