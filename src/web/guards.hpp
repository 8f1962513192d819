// The wrappers every request and API route goes through.
//   hostGuard     outermost: refuses requests whose Host names neither this
//                 machine nor the configured host (403), so that a web page
//                 cannot reach the panel through a name of its own that
//                 resolves to 127.0.0.1 (DNS rebinding).
//   csrfGuard     next: refuses cross-site and foreign-origin state-changing
//                 API requests (403) and non-JSON bodies (415) except accepted
//                 media uploads to "/api/media".
//   requireLogin  runs the handler only with a session or bearer token, else 401.
//   withAccount   finds the account named by the path value "acc", else 404.
// Where both route wrappers apply, requireLogin is outside. The refusals of the
// first two are also had on their own, so that the server can refuse a request
// from its header before reading its body. Stateless apart from what they are
// given; safe on any thread.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "web/auth.hpp"
#include "web/http.hpp"

namespace bw {
class Account;
}

namespace bw::web {

// The accounts index: the account with that id, or null. Built before serving
// starts and never changed, so it is read without a lock.
using AccountLookup = std::function<Account*(std::string_view id)>;
using AccountHandler = std::function<void(Request&, Response&, Account&)>;

// Whether a Host value names this panel: an IP address (which no foreign name
// can stand for), "localhost" or `configuredHost`, with the port the request
// came in on (`localPort`; 0 takes any). A request without a Host field (an
// HTTP/1.0 tool, a request made inside the program) passes.
bool trustedHost(std::string_view host, int localPort, std::string_view configuredHost);

// Why a guard refuses a request: the answer's status and error text.
struct Refusal {
  int status;
  std::string_view message;
};

// hostGuard's refusal of the request, if any.
std::optional<Refusal> foreignHost(const Request& req, std::string_view configuredHost);
// csrfGuard's refusal of the request, if any.
std::optional<Refusal> crossSite(const Request& req);

Handler hostGuard(std::string configuredHost, Handler next);

Handler csrfGuard(Handler next);

// REQUIRES: `auth` outlives the handler.
Handler requireLogin(Auth& auth, Handler next);

Handler withAccount(AccountLookup lookup, AccountHandler next);

// The host (with port) of an Origin value such as "http://127.0.0.1:18188", or
// "" when it names none ("null", no scheme, a malformed authority).
std::string_view originHost(std::string_view origin);

}  // namespace bw::web
