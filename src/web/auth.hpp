// Who may use the panel: the configured password, the optional bearer token, the
// start key of the local start link, and the session cookie "sid" they lead to.
// Secrets are compared through their SHA-256 digests in constant time, so the
// time taken does not tell how much of a guess was right.
// Thread-safe: the secrets are constant; the session table has its own lock.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "web/http.hpp"
#include "web/sessions.hpp"

namespace bw::web {

struct Credentials {
  std::string password;  // never empty once the configuration is loaded
  std::string apiToken;  // empty: bearer tokens are not accepted
  std::string startKey;  // opens a session through "/go?k=" from this machine
  // Signs device cookies (device_cookies.hpp); empty: a random key that lasts
  // as long as the process.
  std::string deviceKey;
};

using Digest = Sha256Digest;

// Compares two digests without an early exit.
bool sameDigest(const Digest& a, const Digest& b);

// Whether `ip` parses as an IP address on the loopback network (127.0.0.0/8,
// ::1, or an IPv4-mapped 127.x address).
bool isLoopback(std::string_view ip);

class Auth {
 public:
  // REQUIRES: `clock` outlives this object.
  Auth(const Clock& clock, const Credentials& credentials);

  bool checkPassword(std::string_view text) const;
  bool checkStartKey(std::string_view text) const;

  // Whether the request carries a valid bearer token or session cookie. With a
  // token configured and an "Authorization" field beginning "Bearer " (exactly
  // so), the token decides alone and the cookie is not looked at.
  bool hasSession(const Request& req);

  // Makes a session and sets its cookie on the answer.
  void startSession(Response& res);

  // Ends the session of the request's cookie, if any, and deletes the cookie.
  void endSession(const Request& req, Response& res);

  SessionTable& sessions() { return sessions_; }

 private:
  const Digest password_;
  const Digest startKey_;
  const bool tokenSet_;
  const Digest token_;
  SessionTable sessions_;
};

}  // namespace bw::web
