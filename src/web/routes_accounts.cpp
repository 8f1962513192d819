#include "web/routes_accounts.hpp"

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

AppInfo appInfo(const std::filesystem::path& dataDir) {
  return AppInfo{desktop::autostartEnabled(), "1.0", dataDir.string()};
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

void web::registerAccountRoutes(Panel& panel, AccountRoutesParts parts) {
  plug(panel, "GET", "/api/accounts", [&accounts = parts.accounts](Request&, Response& res) {
    web::respondWith(res, 200, [&accounts](JsonWriter& out) {
      // Pages ask for the list many times a minute, on every network thread. Each
      // thread keeps each account's text and takes the account's lock only when
      // something may have changed, so the threads do not pass the locks' cache
      // lines back and forth at every request.
      thread_local std::vector<Account::StatusJson> kept;
      const auto& all = accounts.all();
      if (kept.size() < all.size()) kept.resize(all.size());
      out.beginArray();
      for (std::size_t i = 0; i < all.size(); ++i) all[i]->writeStatus(out, kept[i]);
      out.endArray();
    });
  });

  plug(panel, "GET", "/api/config/accounts", [&config = parts.config](Request&, Response& res) {
    web::respond(res, 200, AccountList{.accounts = config.accounts});
  });

  plug(panel, "PUT", "/api/config/accounts", [parts](Request& req, Response& res) {
    std::vector<AccountDef> sent;
    if (!web::decodeBody(req, res, sent)) return;
    std::vector<AccountDef> accounts = editedAccounts(std::move(sent));
    if (auto valid = validateAccounts(accounts); !valid) {
      web::respondErr(res, 400, valid.error().text);
      return;
    }
    Config next = parts.config;
    next.accounts = std::move(accounts);
    if (auto saved = saveConfig(parts.root, next); !saved) {
      web::respondErr(res, 500, "保存失败：" + saved.error().text);
      return;
    }
    web::respond(res, 200, Restarting{.key = parts.startKey});
    // Give the answer time to reach the page before this process goes away.
    parts.runtime.timers.after(std::chrono::milliseconds(400), "restart", parts.runtime.tasks,
                               [restart = parts.restart] { restart(); });
  });

  plug(panel, "GET", "/api/lang", [&lang = parts.lang](Request&, Response& res) {
    web::respond(res, 200, LangBody{lang.current()});
  });

  plug(panel, "PUT", "/api/lang", [&lang = parts.lang](Request& req, Response& res) {
    LangBody body;
    if (!web::decodeBody(req, res, body)) return;
    lang.set(body.lang);
    web::respond(res, 200, LangBody{lang.current()});
  });

  plug(panel, "GET", "/api/app", [&dataDir = parts.dataDir](Request&, Response& res) {
    web::respond(res, 200, appInfo(dataDir));
  });

  plug(panel, "PUT", "/api/app", [&dataDir = parts.dataDir](Request& req, Response& res) {
    AutostartBody body;
    if (!web::decodeBody(req, res, body)) return;
    if (auto set = desktop::autostartSet(body.autostart); !set) {
      web::respondErr(res, 500, set.error().text);
      return;
    }
    web::respond(res, 200, appInfo(dataDir));
  });
}

}  // namespace bw
