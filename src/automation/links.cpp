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

// For http and https a backslash ends the authority as "/" does.
bool endsAuthority(char c) { return c == '/' || c == '\\' || c == '?' || c == '#'; }

std::string_view afterLastAt(std::string_view s) {
  const auto at = s.rfind('@');
  return at == std::string_view::npos ? s : s.substr(at + 1);
}

// Cuts the port at the first ":" outside the brackets of an IPv6 literal.
std::string_view withoutPort(std::string_view s) {
  bool inBrackets = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '[') inBrackets = true;
    if (s[i] == ']') inBrackets = false;
    if (s[i] == ':' && !inBrackets) return s.substr(0, i);
  }
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes each "%" with two hex digits once; any other "%" stays as it is.
std::string percentDecoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const int high = s[i] == '%' && i + 2 < s.size() ? hexValue(s[i + 1]) : -1;
    const int low = high >= 0 ? hexValue(s[i + 2]) : -1;
    if (low >= 0) {
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// What no host may hold. Once decoded, such a character ends the host: an
// encoded "/", ":" or NUL reads as the separator it stands for, so the part
// before it is what a reader that decodes first would visit.
bool endsDecodedHost(unsigned char c) {
  return c <= ' ' || c == 0x7f ||
         std::string_view("#%/:<>?[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isIdeograph(char32_t rune) {
  return (rune >= 0x3400 && rune <= 0x4dbf) || (rune >= 0x4e00 && rune <= 0x9fff);
}

// Closing punctuation a sentence puts after an address: ASCII, curly quotes,
// CJK brackets and the full-width "（）：；". None of them stands for a dot or a
// letter in a host name, so leaving them out cannot hide another host.
bool isSentencePunctuation(char32_t rune) {
  if (rune < 0x80)
    return std::u32string_view(U".,;!)]}>'\"").find(rune) != std::u32string_view::npos;
  return rune == 0x2018 || rune == 0x2019 || rune == 0x201c || rune == 0x201d ||
         (rune >= 0x3008 && rune <= 0x3011) || rune == 0xff08 || rune == 0xff09 || rune == 0xff1a ||
         rune == 0xff1b;
}

// Chat text often runs on right after an address ("https://ok.com看看",
// "https://ok.com).", "“https://ok.com”"): that tail is not part of the host.
// Only sentence punctuation and CJK ideographs make a tail, and an ideograph only
// when it does not follow a dot, where it would start a label of its own
// ("ok.com.中国" is a name under 中国). Anything else inside the host stays and
// makes it a different host ("ok.com_.evil.com" is a name under evil.com).
std::string_view withoutTextTail(std::string_view host) {
  std::size_t tail = std::string_view::npos;
  char32_t previous = 0;
  bool labelOfIdeographs = false;  // ideographs that started right after a dot
  for (std::size_t i = 0; i < host.size();) {
    const Rune r = decodeRune(host.substr(i));
    const bool ideograph = isIdeograph(r.value);
    labelOfIdeographs = ideograph && (previous == '.' || labelOfIdeographs);
    const bool part = isSentencePunctuation(r.value) || (ideograph && !labelOfIdeographs);
    if (!part) tail = std::string_view::npos;
    if (part && tail == std::string_view::npos) tail = i;
    previous = r.value;
    i += r.size;
  }
  return tail == std::string_view::npos ? host : host.substr(0, tail);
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
  std::string_view rest = address;
  for (std::string_view scheme : {"https://", "http://"}) {
    if (startsWithFoldAscii(rest, scheme)) {
      rest.remove_prefix(scheme.size());
      // Browsers skip any further slashes and backslashes before the host.
      while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
      break;
    }
  }
  std::size_t end = 0;
  while (end < rest.size() && !endsAuthority(rest[end])) ++end;
  // Whatever comes before the last "@" is a user name and password, not the host.
  const std::string_view raw = withoutPort(afterLastAt(rest.substr(0, end)));
  if (raw.starts_with('[')) return toLowerAscii(raw);  // an IPv6 literal, never encoded
  const std::string decoded = percentDecoded(raw);
  std::string_view host = afterLastAt(decoded);
  end = 0;
  while (end < host.size() && !endsDecodedHost(static_cast<unsigned char>(host[end]))) ++end;
  std::string lower = toLowerAscii(withoutTextTail(host.substr(0, end)));
  std::string_view bare = lower;
  if (bare.starts_with("www.")) bare.remove_prefix(4);
  return std::string(bare);
}

std::optional<std::string> disallowedLinkHost(std::string_view text,
                                              const std::vector<std::string>& allowed) {
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece found;
  while (re2::RE2::FindAndConsume(&input, linkPattern(), &found)) {
    std::string host = linkHost(std::string_view(found.data(), found.size()));
    if (allowed.empty() || !allowedHost(host, allowed)) return host;
    if (found.empty()) break;
  }
  return std::nullopt;
}

bool hasLink(std::string_view text, const std::vector<std::string>& allowed) {
  return disallowedLinkHost(text, allowed).has_value();
}

std::string adKind(std::string_view raw, std::string_view text, const AdBlockCfg& section) {
  if (section.card && hasCard(raw)) return "分享卡片";
  if (section.forward && raw.find("[CQ:forward") != std::string_view::npos) return "合并转发";
  if (section.link && hasLink(text, section.allowDomains)) return "链接";
  return {};
}

}  // namespace bw
