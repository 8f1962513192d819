#include "web/device_cookies.hpp"

#include <charconv>
#include <cstdint>

#include "core/hmac.hpp"
#include "core/tokens.hpp"

namespace bw::web {

namespace {

// Compares two texts without an early exit on the first difference.
bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::int64_t unixSeconds(SysTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string DeviceCookies::signature(std::string_view signedPart) const {
  const Sha256Digest mac = hmacSha256(key_, signedPart);
  return base64UrlEncode({reinterpret_cast<const char*>(mac.data()), mac.size()});
}

std::optional<std::string> DeviceCookies::deviceOf(const Request& req) const {
  const auto cookie = req.cookie(kName);
  if (!cookie) return std::nullopt;
  const std::string_view value = *cookie;
  const std::size_t lastDot = value.rfind('.');
  if (lastDot == std::string_view::npos) return std::nullopt;
  const std::string_view signedPart = value.substr(0, lastDot);
  if (!sameText(value.substr(lastDot + 1), signature(signedPart))) return std::nullopt;
  const std::size_t dot = signedPart.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view expiryText = signedPart.substr(dot + 1);
  std::int64_t expiry = 0;
  auto [end, err] =
      std::from_chars(expiryText.data(), expiryText.data() + expiryText.size(), expiry);
  if (err != std::errc{} || end != expiryText.data() + expiryText.size()) return std::nullopt;
  if (unixSeconds(clock_.now()) >= expiry) return std::nullopt;
  return std::string(signedPart.substr(0, dot));
}

void DeviceCookies::issue(Response& res, const std::optional<std::string>& id) const {
  const std::string signedPart = (id ? *id : randToken(12)) + "." +
                                 std::to_string(unixSeconds(clock_.now()) + kLifetime.count());
  res.headers.add("Set-Cookie", std::string(kName) + "=" + signedPart + "." +
                                    signature(signedPart) +
                                    "; Path=/; Max-Age=" + std::to_string(kLifetime.count()) +
                                    "; HttpOnly; SameSite=Strict");
}

}  // namespace bw::web
