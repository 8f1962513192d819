/*
 * Finds links, share cards and forwarded messages in chat text by substring search and one regular
 * expression, and keeps no state beyond that compiled pattern. adKind looks for the codes in the
 * raw message first and leaves the link search over the plain text for last. That search takes the
 * matches from left to right, has linkHost cut each one down to its host and stops at the first
 * host the allowed list does not cover.
 */
#include "automation/links.hpp"

#include <re2/re2.h>

#include "core/text.hpp"

namespace bw {

namespace {

// The whole link is the one capturing group. Compiled once, on first use; an
// RE2 object is safe to share between threads.
const re2::RE2& linkPattern() {
  static const re2::RE2 pattern(
      R"((?i)((?:https?://|www\.)[^\s，。、！？）】」]+|\b[a-z0-9][a-z0-9-]*(?:\.[a-z0-9-]+)*\.(?:com|cn|net|org|top|xyz|cc|vip|io|me|club|site|shop|info|link|ltd|work|live|fun|icu|tk|ml|ink|pub|wang|store|online|tech|space|website|app)\b(?:/[^\s，。、！？）】」]*)?))");
  return pattern;
}

// Upper case can be left out because linkHost lowers the address before testing its characters.
bool isHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool allowedHost(std::string_view host, const std::vector<std::string>& allowed) {
  for (const auto& domain : allowed) {
    if (host == domain) return true;
    // The dot test holds the match to a whole label: with "example.com" allowed, "a.example.com"
    // passes, but "badexample.com" has a "d" before the suffix and is refused.
    if (host.size() > domain.size() && host.ends_with(domain) &&
        host[host.size() - domain.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace

bool hasCard(std::string_view raw) {
  return raw.find("[CQ:contact") != std::string_view::npos ||
         raw.find("[CQ:location") != std::string_view::npos;
}

std::string linkHost(std::string_view address) {
  std::string host = toLowerAscii(address);
  std::string_view h = host;
  if (h.starts_with("https://")) {
    h.remove_prefix(8);
  } else if (h.starts_with("http://")) {
    h.remove_prefix(7);
  }
  std::size_t end = 0;
  while (end < h.size() && isHostChar(h[end])) ++end;
  h = h.substr(0, end);
  if (h.starts_with("www.")) h.remove_prefix(4);
  return std::string(h);
}

bool hasLink(std::string_view text, const std::vector<std::string>& allowed) {
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece found;
  // Each successful call moves `input` past the match, so an allowed link does not hide a
  // forbidden one after it.
  while (re2::RE2::FindAndConsume(&input, linkPattern(), &found)) {
    if (allowed.empty()) return true;
    if (!allowedHost(linkHost(std::string_view(found.data(), found.size())), allowed)) {
      return true;
    }
    if (found.empty()) break;
  }
  return false;
}

std::string adKind(std::string_view raw, std::string_view text, const AdBlockCfg& section) {
  if (section.card && hasCard(raw)) return "分享卡片";
  if (section.forward && raw.find("[CQ:forward") != std::string_view::npos) return "合并转发";
  if (section.link && hasLink(text, section.allowDomains)) return "链接";
  return {};
}

}  // namespace bw
