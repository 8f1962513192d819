// Numeric IP addresses in text form ("127.0.0.1", "::1", "::ffff:127.0.0.1"),
// read by the system's own parser so that the panel accepts exactly what the
// system writes. Pure; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace bw::desktop {

struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // in network order; an IPv4 address fills the first 4
};

// The address `text` names; nullopt for anything but an IPv4 or IPv6 address.
std::optional<IpAddress> parseIpAddress(std::string_view text);

}  // namespace bw::desktop
