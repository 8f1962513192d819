// Device cookies: a browser that has signed in carries the long-lived cookie
// "device", signed with the program's key, so that its later sign-in attempts
// draw on a throttle budget of its own (sign_in_throttle.hpp) and guesses made
// from elsewhere cannot lock it out. A device cookie only picks the budget: it
// never stands in for the password.
//
// The value is "<id>.<expiry>.<signature>": a random id, the expiry as Unix
// seconds (wall clock, so a cookie outlives a restart), and the URL-safe Base64
// of the HMAC-SHA256 of "<id>.<expiry>" under the key.
//
// Thread-safe: the key is constant.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "web/http.hpp"

namespace bw::web {

class DeviceCookies {
 public:
  static constexpr std::string_view kName = "device";
  static constexpr std::chrono::seconds kLifetime{365 * 24 * 3600};

  // REQUIRES: `clock` outlives this object; `key` is secret and not empty.
  DeviceCookies(const Clock& clock, std::string key) : clock_(clock), key_(std::move(key)) {}

  // The device id of the request's device cookie, when this key signed it and it
  // has not expired; nullopt for none, a forged or changed one, one signed with
  // another key, or an expired one.
  std::optional<std::string> deviceOf(const Request& req) const;

  // Sets a device cookie valid for kLifetime from now on the answer: for the
  // device `id` when given (its lifetime starts again), else for a new device.
  void issue(Response& res, const std::optional<std::string>& id) const;

 private:
  std::string signature(std::string_view signedPart) const;

  const Clock& clock_;
  const std::string key_;
};

}  // namespace bw::web
