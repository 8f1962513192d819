// The panel's root handler: the product's route table, the host and cross-site
// guards in front of it, sign-in (POST /api/login, GET /go, POST /api/logout) and the status
// stream (GET /api/events). A sign-in, by password or start link, also gives the
// browser a device cookie; a password attempt is throttled on its budget
// (sign_in_throttle.hpp) before the password is looked at.
//
// Other modules plug their handlers into the table:
//
//   panel.handle("GET", "/api/accounts", listAccounts);              // login
//   panel.handle("GET", "/api/a/{acc}/groups",
//                [&](Request& req, Response& res, Account& acc) { ... });  // login+account
//
// The table decides each route's access, so a handler is wrapped in
// requireLogin (and withAccount for "{acc}" routes) by the panel. A route of the
// table whose handler is not plugged in yet answers like any unknown API path:
// 404 {"error":"not found"}. Paths outside "/api/" are the front-end's files.
//
// Routes are plugged in while the program starts, before serving; serve() then
// runs on many threads at once.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "web/auth.hpp"
#include "web/device_cookies.hpp"
#include "web/events.hpp"
#include "web/guards.hpp"
#include "web/http.hpp"
#include "web/router.hpp"
#include "web/sign_in_throttle.hpp"
#include "web/sse_hub.hpp"
#include "web/static_files.hpp"

namespace bw::web {

// What the panel needs from the rest of the program.
struct PanelConfig {
  Credentials credentials;
  AccountLookup findAccount;      // the accounts index
  StatusSnapshot statusSnapshot;  // for the start of every status stream
  std::string host;               // the configured listening host (a name the page may use)
};

class Panel {
 public:
  enum class Access { Public, Login, Account };

  // REQUIRES: `clock`, `log` and `hub` outlive the panel.
  Panel(Clock& clock, Log& log, SseHub& hub, PanelConfig config);
  Panel(const Panel&) = delete;
  Panel& operator=(const Panel&) = delete;

  // Plugs the handler of a public or login route of the table (replacing any
  // earlier one). Fails for a method and pattern not in the table, or for an
  // account route (those take an AccountHandler).
  [[nodiscard]] Result<void> handle(std::string_view method, std::string_view pattern,
                                    Handler handler);
  // Plugs the handler of a login+account route ("{acc}" in the pattern).
  [[nodiscard]] Result<void> handle(std::string_view method, std::string_view pattern,
                                    AccountHandler handler);

  // Plugs the handler of a login route outside the product's table (the simulated
  // network's controls, plugged in by whoever made the network). Fails for a
  // route of the table and for a pattern outside "/api/". A `quick` handler
  // answers from memory and never waits (see Router::add).
  [[nodiscard]] Result<void> handleExtra(std::string_view method, std::string_view pattern,
                                         Handler handler, bool quick = false);

  // Answers one request: the cross-site guard, then the best route.
  void serve(Request& req, Response& res);
  // serve() as a handler for the HTTP server. REQUIRES: the panel outlives it.
  Handler handler();
  // What the server learns of a request from its header alone: the host and
  // cross-site guards' refusal, or 401 for a route that needs a session the
  // request does not bring; else whether its route is quick (answers from
  // memory and never waits, so the server may answer it on its network
  // thread) and the longest body the route takes.
  Admission admit(Request& req, Response& res);
  // admit() as the HTTP server's check. REQUIRES: the panel outlives it.
  Admit admission();

  // The access the table gives a route, or nullopt when it is not in the table.
  static std::optional<Access> accessOf(std::string_view method, std::string_view pattern);
  // What the table says of the route (an extra route: login, not quick).
  static RouteTraits traitsOf(std::string_view method, std::string_view pattern);

  Auth& auth() { return auth_; }

 private:
  void login(Request& req, Response& res);

  Clock& clock_;
  Log& log_;
  PanelConfig config_;
  Auth auth_;
  DeviceCookies devices_;
  SignInThrottle throttle_;
  StaticFiles files_;
  Router router_;  // filled before serving, then constant
  Handler root_;   // csrfGuard around the router
};

}  // namespace bw::web
