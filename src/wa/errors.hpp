// The structured codes of the WhatsApp seam's errors. Every backend sets one on
// each error that a Backend, Client or Store request returns; the text stays
// what the backend says (for the log and the operator's messages), and code
// that must tell errors apart reads the code.
#pragma once

#include <string>

#include "core/error.hpp"

namespace bw::wa {

enum class ErrorCode : int {
  Other = 0,      // none of the below (or an error from outside the seam)
  NotConnected,   // no live connection to WhatsApp
  NoDevice,       // the request needs a linked device and there is none
  TimedOut,       // the request's deadline passed
  Canceled,       // the request's stop signal came first
  Closed,         // the backend has shut down
  BadRequest,     // WhatsApp's 400, or a request the backend cannot make
  Forbidden,      // 401/403: the account lacks the right (not an admin, say)
  NotFound,       // 404: no such group, member or message
  NotAcceptable,  // 406: WhatsApp refused the change
  Conflict,       // 409
  ServerError,    // 5xx or another status
  Storage,        // the session store failed
  RateLimited,    // 429 ("rate-overlimit"): the account sends too much
};

// An error of the seam with its code.
inline Error seamError(ErrorCode code, std::string text) {
  return Error{.text = std::move(text), .code = static_cast<int>(code)};
}

inline ErrorCode errorCode(const Error& error) { return static_cast<ErrorCode>(error.code); }

// The code of one of WhatsApp's answer statuses (400, 403, 404, ...).
ErrorCode codeOfStatus(int status);

}  // namespace bw::wa
