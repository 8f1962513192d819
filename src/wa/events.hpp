// Events a client reports to its handler. Each client delivers its events on
// the backend's own delivery thread, one at a time and in the order they
// happened; the handler is never called for two events of one client at once,
// and later events wait while it runs. The handler may call any Client or Store
// function. Plain values.
//
// A backend reads its transport (the engine's pipe, a socket) on a thread other
// than the one that delivers events, so a handler that waits for an answer to a
// request of its own never stalls the reading of that answer. The program's
// handler only hands each event to the account's executor and returns.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/clock.hpp"
#include "wa/group.hpp"
#include "wa/jid.hpp"
#include "wa/message.hpp"

namespace bw::wa {

// Online and logged in (after every connection and reconnection).
struct Connected {};

// The connection was lost; the client reconnects by itself when it was logged in
// and automatic reconnection is on. Not reported for disconnect().
struct Disconnected {};

// The phone removed this linked device (or WhatsApp logged it out). `onConnect`:
// reported when connecting rather than on a live connection. `reason` is a
// connect-failure code, see describeReason. The client is disconnected.
struct LoggedOut {
  bool onConnect = false;
  int reason = 401;
};

// WhatsApp restricted the account for a while. `code` is the ban reason (see
// banReasonText), `expire` the time left (zero: not given). Disconnected.
struct TemporaryBan {
  int code = 0;
  Duration expire{};
};

// WhatsApp refused the connection with a reason code (402 "account temporarily
// banned", 406 "logged out for unknown reason", others) and a message.
struct ConnectFailure {
  int reason = 0;
  std::string message;
};

// An attempt of a linked device to connect failed before it logged in: the
// network is down, say. `error` says why. The client tries again by itself,
// with back-off, when automatic reconnection is on.
struct ConnectError {
  std::string error;
};

// Another client logged in with the same session; this one is disconnected.
struct StreamReplaced {};

// WhatsApp refuses this client's version; disconnected.
struct ClientOutdated {};

// A new device was linked by QR code or pairing code. `id` is the new own
// identity (phone-number form with device number).
struct PairSuccess {
  Jid id;
  Jid lid;
  std::string businessName;
  std::string platform;
};

// Somebody's display name changed (the account's own included).
struct PushNameChanged {
  Jid user;
  std::string oldName;
  std::string newName;
};

// The account joined a group or was added to one.
struct JoinedGroup {
  GroupInfo info;
};

// A group's membership or settings changed, also by the account itself.
// Identities are in the group's addressing form. Fields that did not change
// are empty. A member who was removed receives it too (with itself in `leave`);
// an account that was added receives JoinedGroup instead.
struct GroupInfoChanged {
  Jid group;
  Jid sender;  // who made the change, when known
  SysTime timestamp{};
  std::vector<Jid> join;
  std::vector<Jid> leave;
  std::vector<Jid> promote;
  std::vector<Jid> demote;
  std::optional<std::string> name;
  std::optional<std::string> topic;
  std::optional<bool> announce;
  std::optional<bool> joinApproval;
};

// A message in a chat of the account (group or private), also one the account
// sent from another of its devices (info.fromMe).
struct IncomingMessage {
  MessageInfo info;
  Content content;
};

using Event = std::variant<Connected, Disconnected, LoggedOut, TemporaryBan, ConnectFailure,
                           ConnectError, StreamReplaced, ClientOutdated, PairSuccess,
                           PushNameChanged, JoinedGroup, GroupInfoChanged, IncomingMessage>;

// Takes the event over.
using EventHandler = std::function<void(Event)>;

// "You've been temporarily banned: <reason>", followed by ". The ban expires in
// <duration>" when the ban has an expiry (durations as 1h0m0s, 15s).
std::string describe(const TemporaryBan& ban);

// The text of a ban reason: 101 "you sent too many messages to people who don't
// have you in their address books", 102 "too many people blocked you", 103 "you
// created too many groups with people who don't have you in their address books",
// 104 "you sent the same message to too many people", 106 "you sent too many
// messages to a broadcast list"; other codes as their number.
std::string banReasonText(int code);

// A connect-failure reason as "<code>: <text>", e.g. "401: logged out from
// another device", "402: account temporarily banned", "406: logged out for
// unknown reason"; "<code>: unknown error" for codes without a text.
std::string describeReason(int code);

// A duration written the way the ban text writes it: "0s", "1.5s", "2m0s",
// "1h0m0s", "250ms".
std::string formatDuration(Duration d);

}  // namespace bw::wa
