/*
 * Builds the simulator's errors by pairing a seam code with a text; iqError() and sendRefused()
 * derive both from a numeric status, so iqError(404) reads "info query returned status 404:
 * item-not-found".
 */
#include "wa/sim/errors.hpp"

#include <fmt/format.h>

namespace bw::wa::sim {

// 401 and 403 share one condition, and any code not listed, 500 included, becomes
// "internal-server-error", so the lookup cannot fail. The views point at string literals and stay
// valid.
std::string_view iqCondition(int code) {
  switch (code) {
    case 400:
      return "bad-request";
    case 401:
    case 403:
      return "not-authorized";
    case 404:
      return "item-not-found";
    case 406:
      return "not-acceptable";
    case 409:
      return "conflict";
    case 429:
      return "rate-overlimit";
    default:
      return "internal-server-error";
  }
}

Error iqError(int code) {
  return seamError(codeOfStatus(code),
                   fmt::format("info query returned status {}: {}", code, iqCondition(code)));
}

Error deadlineExceeded() { return seamError(ErrorCode::TimedOut, "context deadline exceeded"); }

Error canceled() { return seamError(ErrorCode::Canceled, "context canceled"); }

Error notConnected() { return seamError(ErrorCode::NotConnected, "websocket not connected"); }

Error notLoggedIn() {
  return seamError(ErrorCode::NoDevice, "the store doesn't contain a device JID");
}

Error closed() { return seamError(ErrorCode::Closed, "network closed"); }

Error sendRefused(int code) {
  return seamError(
      codeOfStatus(code),
      fmt::format("message send refused: server returned status {}: {}", code, iqCondition(code)));
}

}  // namespace bw::wa::sim
