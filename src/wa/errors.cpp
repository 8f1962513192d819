/*
 * Turns WhatsApp's numeric answer statuses into seam error codes; 401 and 403 share Forbidden, and
 * any number not listed, 500 say, becomes ServerError.
 */
#include "wa/errors.hpp"

namespace bw::wa {

ErrorCode codeOfStatus(int status) {
  switch (status) {
    case 400:
      return ErrorCode::BadRequest;
    case 401:
    case 403:
      return ErrorCode::Forbidden;
    case 404:
      return ErrorCode::NotFound;
    case 406:
      return ErrorCode::NotAcceptable;
    case 409:
      return ErrorCode::Conflict;
    case 429:
      return ErrorCode::RateLimited;
    default:
      return ErrorCode::ServerError;
  }
}

}  // namespace bw::wa
