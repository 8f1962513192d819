#include "web/routes_accounts.hpp"

#include <cstdint>
#include <deque>
#include <memory>
#include <random>

#include "core/json_record.hpp"
#include "core/mutex.hpp"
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

// The answer to a saved account list. The handler fills in only `key`; both flags keep their
// default of true.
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

// Autostart is asked of the desktop layer on every call, not remembered here.
AppInfo appInfo(const std::filesystem::path& dataDir) {
  return AppInfo{desktop::autostartEnabled(), "1.0", dataDir.string()};
}

// The editor's list: ids exactly as sent (an empty one gets a new id), names
// trimmed (an empty one becomes "账号<position>").
std::vector<AccountDef> editedAccounts(std::vector<AccountDef> sent) {
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (sent[i].id.empty()) sent[i].id = "a" + randToken(4);
    sent[i].name = std::string(trimSpace(sent[i].name));
    // Positions count from 1, so a blank name in the third entry becomes "账号3".
    if (sent[i].name.empty()) sent[i].name = fmt::format("账号{}", i + 1);
  }
  return sent;
}

// The account texts each thread keeps for the account list. They belong to the
// route, not to the thread: a thread_local with a destructor is freed by the
// Windows runtime's thread-exit handlers in an order that crashed the program
// as it ended. A thread finds its own through a pointer kept with the route's
// random number, so a thread that served an earlier panel at the same address
// never touches that one's memory.
class KeptStatuses {
 public:
  std::vector<Account::StatusJson>& forThisThread() {
    thread_local Slot slot;
    if (slot.owner != id_) {
      MutexLock lock(mu_);
      slot = {id_, &perThread_.emplace_back()};
    }
    return *slot.kept;
  }

 private:
  struct Slot {
    std::uint64_t owner = 0;
    std::vector<Account::StatusJson>* kept = nullptr;
  };
  static std::uint64_t randomId() {
    std::random_device source;
    return (std::uint64_t{source()} << 32 | source()) | 1;
  }

  const std::uint64_t id_ = randomId();
  Mutex mu_;
  // A deque keeps its elements in place as it grows.
  std::deque<std::vector<Account::StatusJson>> perThread_ BW_GUARDED_BY(mu_);
};

}  // namespace

void web::registerAccountRoutes(Panel& panel, AccountRoutesParts parts) {
  plug(panel, "GET", "/api/accounts",
       [&accounts = parts.accounts, statuses = std::make_shared<KeptStatuses>()](Request&,
                                                                                 Response& res) {
         web::respondWith(res, 200, [&accounts, &statuses](JsonWriter& out) {
           // Pages ask for the list many times a minute, on every network thread. Each
           // thread keeps each account's text and takes the account's lock only when
           // something may have changed, so the threads do not pass the locks' cache
           // lines back and forth at every request.
           auto& kept = statuses->forThisThread();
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
