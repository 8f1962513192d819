#include "web/panel.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <tuple>

#include "content/media_store.hpp"
#include "core/fields.hpp"
#include "core/json_record.hpp"
#include "core/tokens.hpp"
#include "web/answer.hpp"

namespace bw::web {

namespace {

using namespace std::chrono_literals;
using Access = Panel::Access;

struct RouteSpec {
  std::string_view method;
  std::string_view pattern;
  Access access;
  // Answers from memory and never waits: it is answered on the network thread
  // that read it, without a hand-off to the handler pool and back.
  bool quick = false;
  // The longest body the handler reads; a longer one is never read.
  std::uint64_t bodyLimit = kMaxJsonBody;
};

// Every API route of the panel. The handlers live with the areas they serve.
constexpr std::array<RouteSpec, 58> kRoutes{{
    {"POST", "/api/login", Access::Public},
    {"GET", "/go", Access::Public, true},
    {"POST", "/api/logout", Access::Login},
    {"GET", "/api/accounts", Access::Login, true},
    {"GET", "/api/config/accounts", Access::Login, true},
    {"PUT", "/api/config/accounts", Access::Login},
    {"GET", "/api/a/{acc}/qr.png", Access::Account},
    {"POST", "/api/a/{acc}/pair_phone", Access::Account},
    {"POST", "/api/a/{acc}/unlink", Access::Account},
    {"GET", "/api/lang", Access::Login, true},
    {"PUT", "/api/lang", Access::Login},
    {"GET", "/api/app", Access::Login},
    {"PUT", "/api/app", Access::Login},
    {"GET", "/api/events", Access::Login, true},
    {"GET", "/api/a/{acc}/settings", Access::Account, true},
    {"PUT", "/api/a/{acc}/settings", Access::Account},
    {"GET", "/api/a/{acc}/groups", Access::Account},
    {"GET", "/api/a/{acc}/groups/{gid}/members", Access::Account},
    {"POST", "/api/a/{acc}/groups/{gid}/whole_ban", Access::Account},
    {"POST", "/api/a/{acc}/groups/{gid}/batch", Access::Account},
    {"POST", "/api/a/{acc}/broadcast", Access::Account},
    {"POST", "/api/a/{acc}/broadcast/cancel", Access::Account},
    {"POST", "/api/media", Access::Login, false, MediaStore::kMaxUpload},
    {"GET", "/api/file", Access::Login},
    {"GET", "/api/library", Access::Login},
    {"POST", "/api/library", Access::Login},
    {"PUT", "/api/library/{id}", Access::Login},
    {"DELETE", "/api/library/{id}", Access::Login},
    {"GET", "/api/a/{acc}/leads", Access::Account},
    {"GET", "/api/a/{acc}/leads.csv", Access::Account},
    {"DELETE", "/api/a/{acc}/leads", Access::Account},
    {"GET", "/api/a/{acc}/friends", Access::Account},
    {"POST", "/api/reminders/next", Access::Login},
    {"GET", "/api/a/{acc}/reminders/status", Access::Account},
    {"POST", "/api/a/{acc}/reminders/preview", Access::Account},
    {"POST", "/api/a/{acc}/groups/{gid}/card", Access::Account},
    {"POST", "/api/a/{acc}/groups/{gid}/announce", Access::Account},
    {"GET", "/api/a/{acc}/activity", Access::Account},
    {"GET", "/api/a/{acc}/activity.csv", Access::Account},
    {"GET", "/api/a/{acc}/moderation", Access::Account},
    {"GET", "/api/a/{acc}/moderation.csv", Access::Account},
    {"GET", "/api/a/{acc}/moderation/today", Access::Account},
    {"GET", "/api/a/{acc}/rules/hits", Access::Account},
    {"POST", "/api/a/{acc}/copy", Access::Account},
    {"GET", "/api/global", Access::Login, true},
    {"PUT", "/api/global", Access::Login},
    {"GET", "/api/ai", Access::Login},
    {"PUT", "/api/ai", Access::Login},
    {"POST", "/api/ai/write", Access::Login},
    {"GET", "/api/blacklist", Access::Login, true},
    {"POST", "/api/blacklist", Access::Login},
    {"GET", "/api/blacklist.csv", Access::Login},
    {"POST", "/api/blacklist/import", Access::Login},
    {"DELETE", "/api/blacklist/{qq}", Access::Login},
    {"POST", "/api/blacklist/{qq}/sweep", Access::Login},
    {"GET", "/api/backup", Access::Login},
    {"POST", "/api/restore", Access::Login, false, kMaxRestoreBody},
}};

struct LoginBody {
  std::string password;
  static constexpr auto jsonFields() { return std::tuple{field("password", &LoginBody::password)}; }
};

}  // namespace

// Takes a pattern, not a request path: "/api/a/7/groups" gives nullopt. handle() turns nullopt
// into an error, while handleExtra() goes ahead only on nullopt.
std::optional<Access> Panel::accessOf(std::string_view method, std::string_view pattern) {
  for (const auto& r : kRoutes) {
    if (r.method == method && r.pattern == pattern) return r.access;
  }
  return std::nullopt;
}

RouteTraits Panel::traitsOf(std::string_view method, std::string_view pattern) {
  for (const auto& r : kRoutes) {
    if (r.method == method && r.pattern == pattern) {
      return {.quick = r.quick, .login = r.access != Access::Public, .bodyLimit = r.bodyLimit};
    }
  }
  return {.login = true};
}

Panel::Panel(Clock& clock, Log& log, SseHub& hub, PanelConfig config)
    : clock_(clock),
      log_(log),
      config_(std::move(config)),
      auth_(clock, config_.credentials),
      devices_(clock, config_.credentials.deviceKey.empty() ? randToken(32)
                                                            : config_.credentials.deviceKey),
      throttle_(clock) {
  // The page's files are in memory: every one of them is quick. Neither
  // catch-all takes a body.
  const RouteTraits catchAll{.quick = true, .bodyLimit = 0};
  router_.add(
      "", "/", [this](Request& req, Response& res) { files_.serve(req, res); }, catchAll);
  router_.add(
      "", "/api/", [](Request&, Response& res) { respondErr(res, 404, "not found"); }, catchAll);
  root_ = hostGuard(config_.host,
                    csrfGuard([this](Request& req, Response& res) { router_.dispatch(req, res); }));

  router_.add(
      "POST", "/api/login", [this](Request& req, Response& res) { login(req, res); },
      traitsOf("POST", "/api/login"));
  router_.add(
      "GET", "/go",
      [this](Request& req, Response& res) {
        if (auth_.checkStartKey(req.queryValue("k")) && isLoopback(req.remoteAddr)) {
          auth_.startSession(res);
          devices_.issue(res, devices_.deviceOf(req));
        }
        res.status = 302;
        res.headers.set("Location", "/");
      },
      traitsOf("GET", "/go"));
  router_.add("POST", "/api/logout",
              requireLogin(auth_,
                           [this](Request& req, Response& res) {
                             auth_.endSession(req, res);
                             respondOk(res);
                           }),
              traitsOf("POST", "/api/logout"));
  router_.add("GET", "/api/events", requireLogin(auth_, eventStream(hub, config_.statusSnapshot)),
              traitsOf("GET", "/api/events"));
}

void Panel::login(Request& req, Response& res) {
  const std::optional<std::string> device = devices_.deviceOf(req);
  const std::string budget = SignInThrottle::budgetFor(req.remoteAddr, device);
  if (auto wait = throttle_.attempt(budget); wait.count() > 0) {
    res.headers.set("Retry-After", std::to_string(wait.count()));
    respondErr(res, 429, fmt::format("登录尝试过于频繁，请 {} 秒后再试", wait.count()));
    return;
  }
  LoginBody body;
  if (!decodeBody(req, res, body)) return;
  if (auth_.checkPassword(body.password)) {
    throttle_.succeeded(budget);
    auth_.startSession(res);
    devices_.issue(res, device);
    respondOk(res);
    return;
  }
  clock_.sleepFor(800ms, req.stop, "wrong password");
  respondErr(res, 401, "密码错误");
}

Result<void> Panel::handle(std::string_view method, std::string_view pattern, Handler handler) {
  auto access = accessOf(method, pattern);
  if (!access) return failf("no route {} {} in the panel's table", method, pattern);
  if (*access == Access::Account) {
    return failf("route {} {} takes an account handler", method, pattern);
  }
  if (*access == Access::Login) handler = requireLogin(auth_, std::move(handler));
  router_.add(method, pattern, std::move(handler), traitsOf(method, pattern));
  return {};
}

Result<void> Panel::handle(std::string_view method, std::string_view pattern,
                           AccountHandler handler) {
  auto access = accessOf(method, pattern);
  if (!access) return failf("no route {} {} in the panel's table", method, pattern);
  if (*access != Access::Account) {
    return failf("route {} {} takes no account", method, pattern);
  }
  router_.add(method, pattern,
              requireLogin(auth_, withAccount(config_.findAccount, std::move(handler))),
              traitsOf(method, pattern));
  return {};
}

Result<void> Panel::handleExtra(std::string_view method, std::string_view pattern, Handler handler,
                                bool quick) {
  if (accessOf(method, pattern)) {
    return failf("route {} {} is in the panel's table", method, pattern);
  }
  if (!pattern.starts_with("/api/")) {
    return failf("route {} {} is not under /api/", method, pattern);
  }
  router_.add(method, pattern, requireLogin(auth_, std::move(handler)),
              {.quick = quick, .login = true});
  return {};
}

void Panel::serve(Request& req, Response& res) {
  try {
    root_(req, res);
  } catch (const std::exception& e) {
    log_.say("", "面板请求出错：{} {}: {}", req.method, req.path, e.what());
    // Drops whatever the handler had set before it threw, so the 500 does not carry stray headers
    // or half a body. The exception's text goes to the log only.
    res = Response{};
    respondErr(res, 500, "内部错误");
  }
}

Handler Panel::handler() {
  return [this](Request& req, Response& res) { serve(req, res); };
}

Admission Panel::admit(Request& req, Response& res) {
  auto refuse = [&res](int status, std::string_view message) {
    respondErr(res, status, message);
    return Admission{.refused = true};
  };
  if (auto refusal = foreignHost(req, config_.host)) {
    return refuse(refusal->status, refusal->message);
  }
  if (auto refusal = crossSite(req)) return refuse(refusal->status, refusal->message);
  const RouteTraits traits = router_.traits(req);
  const bool trusted = auth_.hasSession(req);
  req.signedIn = trusted;
  if (traits.login && !trusted) return refuse(401, "未登录");
  return {.quick = traits.quick, .trusted = trusted, .bodyLimit = traits.bodyLimit};
}

Admit Panel::admission() {
  return [this](Request& req, Response& res) { return admit(req, res); };
}

}  // namespace bw::web
