// The wrappers every request and API route goes through.
//   csrfGuard     outermost: refuses cross-site and foreign-origin state-changing
//                 API requests (403) and non-JSON bodies (415) except accepted
//                 media uploads to "/api/media".
//   requireLogin  runs the handler only with a session or bearer token, else 401.
//   withAccount   finds the account named by the path value "acc", else 404.
// Where both route wrappers apply, requireLogin is outside. Stateless apart from
// what they are given; safe on any thread.
#pragma once

#include <functional>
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

Handler csrfGuard(Handler next);

// REQUIRES: `auth` outlives the handler.
Handler requireLogin(Auth& auth, Handler next);

Handler withAccount(AccountLookup lookup, AccountHandler next);

// The host (with port) of an Origin value such as "http://127.0.0.1:18188", or
// "" when it names none ("null", no scheme, a malformed authority).
std::string_view originHost(std::string_view origin);

}  // namespace bw::web
