/*
 * Converts JIDs to their text form and back, keeping no state between calls. parseJid first
 * rejects blanks and a malformed server, then splits the user part at its dot or colon and passes
 * the number pieces to parseNumber. A failure on non-empty text returns an error that quotes the
 * input.
 */
#include "wa/jid.hpp"

#include <charconv>
#include <limits>

#include <fmt/format.h>

namespace bw::wa {

std::string Jid::str() const {
  // Agent 0 and device 0 count as unset, so "123.0:5@lid" parses but prints as "123:5@lid". With
  // an agent set, the device is written even when 0, as in "123.1:0@lid".
  if (agent > 0) return fmt::format("{}.{}:{}@{}", user, agent, device, server);
  if (device > 0) return fmt::format("{}:{}@{}", user, device, server);
  if (!user.empty()) return fmt::format("{}@{}", user, server);
  return server;
}

namespace {

template <class T>
bool parseNumber(std::string_view text, T& out) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  unsigned long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  // The number is read into a wider type so that it can be range-checked before narrowing: 300 for
  // an 8-bit agent is refused here, where the bare cast would yield 44.
  if (value > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(value);
  return true;
}

bool validServer(std::string_view server) {
  if (server.empty()) return false;
  for (char c : server) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool hasBlank(std::string_view text) {
  // Unsigned, because with a signed char the bytes of UTF-8 letters would be negative and count as
  // blanks.
  for (unsigned char c : text) {
    if (c <= ' ' || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

Result<Jid> parseJid(std::string_view text) {
  if (text.empty()) return fail("empty JID");
  if (hasBlank(text)) return failf("invalid JID {:?}: contains blanks", text);
  auto at = text.find('@');
  if (at == std::string_view::npos) {
    if (text == kUserServer || text == kGroupServer || text == kLidServer) {
      return Jid{"", 0, 0, std::string(text)};
    }
    return failf("invalid JID {:?}: no server", text);
  }
  if (text.find('@', at + 1) != std::string_view::npos) {
    return failf("invalid JID {:?}: more than one @", text);
  }
  std::string_view user = text.substr(0, at);
  std::string_view server = text.substr(at + 1);
  if (!validServer(server)) return failf("invalid JID {:?}: bad server", text);
  if (user.empty()) return failf("invalid JID {:?}: no user", text);

  Jid jid;
  jid.server = std::string(server);
  std::string_view agentDevice;
  bool hasAgent = false;
  if (auto dot = user.find('.'); dot != std::string_view::npos) {
    if (user.find('.', dot + 1) != std::string_view::npos) {
      return failf("invalid JID {:?}: unexpected number of dots", text);
    }
    agentDevice = user.substr(dot + 1);
    user = user.substr(0, dot);
    hasAgent = true;
  } else if (auto colon = user.find(':'); colon != std::string_view::npos) {
    // The colon stays in the piece, so "123:@lid" leaves ":" and fails as a bad device instead of
    // passing as a user without one.
    agentDevice = user.substr(colon);
    user = user.substr(0, colon);
  }
  if (user.empty()) return failf("invalid JID {:?}: no user", text);
  // Catches a colon before the dot, as in "1:2.3@lid", where the split at the dot leaves "1:2" as
  // the user.
  if (user.find(':') != std::string_view::npos) {
    return failf("invalid JID {:?}: unexpected number of colons", text);
  }
  jid.user = std::string(user);

  std::string_view devicePart;
  if (hasAgent) {
    auto colon = agentDevice.find(':');
    // Without a colon the position is npos, and substr then takes the whole piece as the agent.
    std::string_view agentPart = agentDevice.substr(0, colon);
    if (!parseNumber(agentPart, jid.agent)) return failf("invalid JID {:?}: bad agent", text);
    if (colon != std::string_view::npos)
      devicePart = agentDevice.substr(colon + 1);
    else
      return jid;
  } else if (!agentDevice.empty()) {
    devicePart = agentDevice.substr(1);
  } else {
    return jid;
  }
  if (devicePart.find(':') != std::string_view::npos) {
    return failf("invalid JID {:?}: unexpected number of colons", text);
  }
  if (!parseNumber(devicePart, jid.device)) return failf("invalid JID {:?}: bad device", text);
  return jid;
}

}  // namespace bw::wa
