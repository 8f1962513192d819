// One POST over HTTP or HTTPS whose whole exchange has a time limit (the AI
// writer's request). POSIX: Boost.Beast with OpenSSL, verifying the server's
// certificate and name against the system's trusted certificates; Windows: WinHTTP with the
// system's proxy settings and certificate store. Thread-safe: every call is independent.
#pragma once

#include <cstddef>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"

namespace bw::desktop {

struct HttpTarget {
  std::string scheme;  // "http" or "https"
  std::string host;    // without the brackets of an IPv6 address
  int port = 0;
  std::string path;  // with its query, as sent
};

struct HttpAnswer {
  int status = 0;
  std::string body;  // at most the request's answerMax bytes; the rest is not read
};

// The code of the error httpPost gives when the time limit passed or `stop` was
// requested before the answer was in.
inline constexpr int kHttpTimedOut = 1;

// Sends `body` with `headers` and reads the answer, all within `limit` of
// `clock`; a stop request ends the exchange as the limit does. Fails with the
// cause in English ("could not connect", "TLS handshake failed", ...), or with
// code kHttpTimedOut.
[[nodiscard]] Result<HttpAnswer> httpPost(
    const HttpTarget& target, const std::vector<std::pair<std::string, std::string>>& headers,
    std::string body, std::size_t answerMax, Clock& clock, Duration limit,
    const std::stop_token& stop);

}  // namespace bw::desktop
