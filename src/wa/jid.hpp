// WhatsApp identities (JIDs): a user part, an optional agent and device, and a
// server. The standard text form is "user@server", "user:device@server" for a
// device other than 0, "user.agent:device@server" when an agent is set, and just
// "server" for a server's own identity. A plain value type; thread-compatible.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace bw::wa {

// The servers this program deals with.
inline constexpr std::string_view kUserServer = "s.whatsapp.net";  // phone-number users
inline constexpr std::string_view kGroupServer = "g.us";           // groups
inline constexpr std::string_view kLidServer = "lid";              // hidden users (LIDs)

struct Jid {
  std::string user;
  std::uint8_t agent = 0;
  std::uint16_t device = 0;
  std::string server;

  bool empty() const { return user.empty() && server.empty(); }
  bool isGroup() const { return server == kGroupServer; }
  bool isUser() const { return server == kUserServer; }  // phone-number form
  bool isLid() const { return server == kLidServer; }

  // The same identity without agent and device (the user's own chat).
  Jid withoutDevice() const { return Jid{user, 0, 0, server}; }

  // The standard text form.
  std::string str() const;

  friend bool operator==(const Jid&, const Jid&) = default;
  friend auto operator<=>(const Jid&, const Jid&) = default;
};

// A user or group identity with no agent or device.
inline Jid makeJid(std::string_view user, std::string_view server) {
  return Jid{std::string(user), 0, 0, std::string(server)};
}

// Parses the standard text form. Fails on an empty text, more than one "@", an
// empty user or server around the "@", blanks, a server with characters other
// than a-z 0-9 "." "-", more than one "." or ":" in the user part, and an agent or
// device that is not a decimal number in range (0-255, 0-65535). A text without
// "@" is accepted only when it names one of the servers above.
[[nodiscard]] Result<Jid> parseJid(std::string_view text);

}  // namespace bw::wa
