/*
 * Decides whether a request may use the panel by hashing what it presents and comparing digests of
 * equal size. The constructor hashes the configured secrets once and keeps only the digests.
 * Sessions live in `sessions_`: startSession puts a new id into the cookie, hasSession checks it
 * there, endSession removes it.
 */
#include "web/auth.hpp"

#include <algorithm>

#include "desktop/ip_address.hpp"

namespace bw::web {

bool sameDigest(const Digest& a, const Digest& b) {
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

bool isLoopback(std::string_view ip) {
  auto address = desktop::parseIpAddress(ip);
  if (!address) return false;
  const auto& b = address->bytes;
  if (!address->v6) return b[0] == 127;
  static constexpr std::uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(b.begin(), b.end(), kLoopback)) return true;
  return std::equal(b.begin(), b.begin() + 12, kMapped) && b[12] == 127;
}

Auth::Auth(const Clock& clock, const Credentials& credentials)
    : password_(sha256(credentials.password)),
      startKey_(sha256(credentials.startKey)),
      tokenSet_(!credentials.apiToken.empty()),
      token_(sha256(credentials.apiToken)),
      sessions_(clock) {}

bool Auth::checkPassword(std::string_view text) const {
  return sameDigest(sha256(text), password_);
}

bool Auth::checkStartKey(std::string_view text) const {
  return sameDigest(sha256(text), startKey_);
}

bool Auth::hasSession(const Request& req) {
  std::string authorization = req.headers.get("Authorization");
  // An empty token has a digest too, so without tokenSet_ a bare "Bearer " would match when no
  // token is configured.
  if (tokenSet_ && authorization.starts_with("Bearer ")) {
    return sameDigest(sha256(std::string_view(authorization).substr(7)), token_);
  }
  auto sid = req.cookie("sid");
  return sid && sessions_.check(*sid);
}

void Auth::startSession(Response& res) {
  std::string id = sessions_.start();
  res.headers.add("Set-Cookie", "sid=" + id + "; Path=/; Max-Age=" +
                                    std::to_string(SessionTable::kLifetime.count()) +
                                    "; HttpOnly; SameSite=Strict");
}

void Auth::endSession(const Request& req, Response& res) {
  if (auto sid = req.cookie("sid")) sessions_.end(*sid);
  // Max-Age=0 makes the browser drop the cookie; Path has to equal the one in startSession to name
  // the same cookie.
  res.headers.add("Set-Cookie", "sid=; Path=/; Max-Age=0");
}

}  // namespace bw::web
