/*
 * Tries the text as IPv4, then as IPv6; when neither fits, returns nothing.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

#include "desktop/ip_address.hpp"

namespace bw::desktop {

std::optional<IpAddress> parseIpAddress(std::string_view text) {
  // inet_pton needs a terminating zero, which a string_view does not promise.
  std::string terminated(text);
  IpAddress address;
  if (inet_pton(AF_INET, terminated.c_str(), address.bytes.data()) == 1) return address;
  address.v6 = true;
  if (inet_pton(AF_INET6, terminated.c_str(), address.bytes.data()) == 1) return address;
  return std::nullopt;
}

}  // namespace bw::desktop
