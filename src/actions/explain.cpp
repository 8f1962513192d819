#include "actions/explain.hpp"

#include <string_view>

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
  if (containsAny(error.text, {"403", "not-authorized", "forbidden"})) {
    return Error{"权限不足：本号需要是该群的管理员"};
  }
  if (containsAny(error.text, {"406", "not-acceptable"})) {
    return Error{"WhatsApp 拒绝了这个操作（对方设置或群设置不允许）"};
  }
  if (containsAny(error.text, {"timed out", "context deadline"})) return Error{"操作超时"};
  return error;
}

Error explainSend(const Error& error) {
  if (containsAny(error.text, {"403", "not-authorized"})) {
    return Error{"发送被拒绝：该群可能设置了“仅管理员可发言”，或本号已被移出该群"};
  }
  return explainErr(error);
}

}  // namespace bw
