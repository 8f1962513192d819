#include "web/guards.hpp"

#include <algorithm>
#include <charconv>

#include "core/media_types.hpp"
#include "core/text.hpp"
#include "desktop/ip_address.hpp"
#include "web/answer.hpp"

namespace bw::web {

namespace {

bool isSchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Characters a URL authority may hold (RFC 3986 unreserved, sub-delims, ":",
// "[", "]" and "%" escapes).
bool isAuthorityChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:[]%@").find(c) != std::string_view::npos;
}

// Exempts one path from the JSON-only rule when mediaExtension knows the type. Parameters are cut
// off first, so "image/png; x=1" is looked up as "image/png".
bool acceptedMediaUpload(const Request& req) {
  if (req.path != "/api/media") return false;
  std::string type = req.headers.get("Content-Type");
  std::string_view main = type;
  main = trimBlanks(main.substr(0, main.find(';')));
  return !mediaExtension(main).empty();
}

}  // namespace

std::string_view originHost(std::string_view origin) {
  auto colon = origin.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  for (std::size_t i = 0; i < colon; ++i) {
    if (!isSchemeChar(origin[i], i == 0)) return {};
  }
  std::string_view rest = origin.substr(colon + 1);
  if (!rest.starts_with("//")) return {};
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (!std::ranges::all_of(authority, isAuthorityChar)) return {};
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  return authority;
}

bool trustedHost(std::string_view host, int localPort, std::string_view configuredHost) {
  std::string_view name = host;
  std::string_view port;
  if (host.starts_with('[')) {
    // "[::1]:18188" splits into name "::1" and port "18188"; the brackets keep the colons of the
    // address apart from the port's.
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(1, close - 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return false;
      port = rest.substr(1);
    }
    // Brackets may hold only an IP address, so "[localhost]" is refused.
    if (!desktop::parseIpAddress(name)) return false;
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
  }
  if (localPort != 0) {
    // A Host without a port means 80, the HTTP default: plain "localhost" passes only if the
    // request came in on port 80.
    int asked = 80;
    if (!port.empty()) {
      auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), asked);
      // from_chars stops at the first character it can't use, so "80x" parses as 80; the end check
      // refuses it.
      if (ec != std::errc() || end != port.data() + port.size()) return false;
    }
    if (asked != localPort) return false;
  }
  // A final dot marks a fully qualified name; "localhost." is the same host as "localhost".
  if (name.ends_with('.')) name.remove_suffix(1);
  return desktop::parseIpAddress(name).has_value() || equalFoldAscii(name, "localhost") ||
         (!configuredHost.empty() && equalFoldAscii(name, configuredHost));
}

std::optional<Refusal> foreignHost(const Request& req, std::string_view configuredHost) {
  if (req.headers.has("Host") &&
      !trustedHost(req.headers.get("Host"), req.localPort, configuredHost)) {
    return Refusal{403, "拒绝未知主机名的访问"};
  }
  return std::nullopt;
}

std::optional<Refusal> crossSite(const Request& req) {
  if (req.method == "GET" || req.method == "HEAD" || !req.path.starts_with("/api/")) {
    return std::nullopt;
  }
  std::string site = req.headers.get("Sec-Fetch-Site");
  if (!site.empty() && site != "same-origin" && site != "none") {
    return Refusal{403, "拒绝跨站请求"};
  }
  std::string origin = req.headers.get("Origin");
  if (!origin.empty()) {
    std::string_view host = originHost(origin);
    if (host.empty() || host != req.headers.get("Host")) return Refusal{403, "拒绝跨站请求"};
  }
  // A body of unknown length (chunked) counts as a body.
  if (!req.headers.get("Content-Type").starts_with("application/json") &&
      !acceptedMediaUpload(req) && req.declaresBody()) {
    return Refusal{415, "需要 JSON 请求"};
  }
  return std::nullopt;
}

Handler hostGuard(std::string configuredHost, Handler next) {
  return [configuredHost = std::move(configuredHost), next = std::move(next)](Request& req,
                                                                              Response& res) {
    if (auto refusal = foreignHost(req, configuredHost)) {
      respondErr(res, refusal->status, refusal->message);
      return;
    }
    next(req, res);
  };
}

Handler csrfGuard(Handler next) {
  return [next = std::move(next)](Request& req, Response& res) {
    if (auto refusal = crossSite(req)) {
      respondErr(res, refusal->status, refusal->message);
      return;
    }
    next(req, res);
  };
}

Handler requireLogin(Auth& auth, Handler next) {
  return [&auth, next = std::move(next)](Request& req, Response& res) {
    // The admission check has mostly looked already, for the same request.
    if (!(req.signedIn ? *req.signedIn : auth.hasSession(req))) {
      respondErr(res, 401, "未登录");
      return;
    }
    next(req, res);
  };
}

Handler withAccount(AccountLookup lookup, AccountHandler next) {
  return [lookup = std::move(lookup), next = std::move(next)](Request& req, Response& res) {
    // An empty lookup function answers 404, just like an unknown id.
    Account* account = lookup ? lookup(req.pathValue("acc")) : nullptr;
    if (account == nullptr) {
      respondErr(res, 404, "账号不存在");
      return;
    }
    next(req, res, *account);
  };
}

}  // namespace bw::web
