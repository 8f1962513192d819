#include "actions/explain.hpp"

#include <string_view>

#include "wa/errors.hpp"

namespace bw {

namespace {

bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

Error explainErr(const Error& error) {
  // The seam's code decides; errors without one are recognised by their text.
  wa::ErrorCode code = wa::errorCode(error);
  if (code == wa::ErrorCode::Forbidden ||
      (code == wa::ErrorCode::Other &&
       containsAny(error.text, {"403", "not-authorized", "forbidden"}))) {
    return Error{"权限不足：本号需要是该群的管理员"};
  }
  if (code == wa::ErrorCode::NotAcceptable ||
      (code == wa::ErrorCode::Other && containsAny(error.text, {"406", "not-acceptable"}))) {
    return Error{"WhatsApp 拒绝了这个操作（对方设置或群设置不允许）"};
  }
  if (code == wa::ErrorCode::RateLimited) {
    // The code stays: the send gate starts the back-off from it.
    return Error{.text = "WhatsApp 限制了本号的发送频率（rate-overlimit），请稍后再发",
                 .code = error.code};
  }
  if (code == wa::ErrorCode::TimedOut ||
      (code == wa::ErrorCode::Other &&
       containsAny(error.text, {"timed out", "context deadline"}))) {
    return Error{"操作超时"};
  }
  return error;
}

Error explainSend(const Error& error) {
  wa::ErrorCode code = wa::errorCode(error);
  // "forbidden" is not searched for here, so an error without a code that says only that goes on
  // to explainErr and gets the group-admin text.
  if (code == wa::ErrorCode::Forbidden ||
      (code == wa::ErrorCode::Other && containsAny(error.text, {"403", "not-authorized"}))) {
    return Error{"发送被拒绝：该群可能设置了“仅管理员可发言”，或本号已被移出该群"};
  }
  return explainErr(error);
}

}  // namespace bw
