// The network's record of everything the program did on it: one entry per
// request of a client, with the virtual time, an increasing sequence number and
// what was asked. An entry with a non-empty `error` was refused and changed
// nothing. Plain values (JSON field table for the control routes).
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "core/fields.hpp"

namespace bw::wa::sim {

// Kinds: "message" (a message sent: `media` tells its kind, "text" and
// "extended_text" for texts), "revoke", "presence" (`value` "composing" or
// "paused"), "upload", "group_info", "joined_groups", "join_requests", "add",
// "remove", "promote", "demote" (one entry per member, `target`; `code` is the
// member's answer), "approve", "reject" (one per requester), "announce" (`value`
// "on"/"off"), "description" (`text`), "pair_code" (`target` phone, `value` the
// code), "logout".
struct NetLogEntry {
  std::uint64_t seq = 0;
  std::int64_t atMs = 0;  // virtual time, Unix milliseconds
  std::string account;
  std::string kind;
  std::string chat;
  std::string target;
  std::string text;  // text of a text message, description
  std::vector<std::string> mentions;
  std::string media;  // content kind of a message or upload
  std::string mime;
  std::uint64_t size = 0;
  std::string caption;
  std::string fileName;
  std::string value;
  std::string messageId;
  int code = 0;
  std::string error;

  static constexpr auto jsonFields() {
    return std::tuple{field("seq", &NetLogEntry::seq),
                      field("atMs", &NetLogEntry::atMs),
                      field("account", &NetLogEntry::account),
                      field("kind", &NetLogEntry::kind),
                      field("chat", &NetLogEntry::chat, kOmitEmpty),
                      field("target", &NetLogEntry::target, kOmitEmpty),
                      field("text", &NetLogEntry::text, kOmitEmpty),
                      field("mentions", &NetLogEntry::mentions, kOmitEmpty),
                      field("media", &NetLogEntry::media, kOmitEmpty),
                      field("mime", &NetLogEntry::mime, kOmitEmpty),
                      field("size", &NetLogEntry::size, kOmitEmpty),
                      field("caption", &NetLogEntry::caption, kOmitEmpty),
                      field("fileName", &NetLogEntry::fileName, kOmitEmpty),
                      field("value", &NetLogEntry::value, kOmitEmpty),
                      field("messageId", &NetLogEntry::messageId, kOmitEmpty),
                      field("code", &NetLogEntry::code, kOmitEmpty),
                      field("error", &NetLogEntry::error, kOmitEmpty)};
  }
};

}  // namespace bw::wa::sim
