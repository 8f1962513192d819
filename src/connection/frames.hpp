// Incoming WhatsApp events as frames in the style of OneBot 11: group messages,
// members joining and leaving, and pending join requests, named by group and
// user numbers (directory.hpp) with message content rendered as text with
// CQ-code placeholders. Frames go to the automation through a FrameSink.
//
// Thread safety: the translation (onWAMessage, onGroupInfo) runs as a job of the
// account's `events` executor and hands each message or member frame on right
// there, so the frames of one account are handled one at a time, in the order
// the events came. Request frames are handled one after the other by the
// join-request poll.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "account/account.hpp"
#include "core/clock.hpp"
#include "core/numbers.hpp"
#include "global/global_store.hpp"
#include "settings/settings.hpp"
#include "wa/events.hpp"
#include "wa/message.hpp"

namespace bw {

struct FrameSender {
  std::string role;      // messages: "member", "admin" or "owner"; else empty
  std::string nickname;  // messages: the sender's own name; joins: the contact name
  std::string card;      // always empty (WhatsApp groups have no member cards)
};

// An incoming event record. It is never stored or sent anywhere; the automation
// owns it once it has it.
struct Frame {
  std::string postType;     // "message", "notice" or "request"
  std::string messageType;  // "group" for messages
  std::string noticeType;   // "group_increase" or "group_decrease" for notices
  std::string requestType;  // "group" for requests
  std::string subType;      // "add" for requests
  ID groupID;
  ID userID;               // sender, member who joined or left, or requester
  std::string messageID;   // messages: "chat|sender|id" as a JSON string (quoted)
  std::string rawMessage;  // messages: the rendered content
  std::string flag;        // requests: the requester's identity in text form
  std::string lid;         // the member's LID identity when userID is the LID's number
  FrameSender sender;
};

// The automation's entry points. `onEvent` receives message and member frames
// on the account's executor, in order (it must not wait for sends: it queues
// them); `onJoinRequest` receives request frames with the settings snapshot the
// poll read, one at a time, and the poll waits for it. An empty function drops
// the frames.
struct FrameSink {
  std::function<void(Account&, Frame)> onEvent;
  std::function<void(Account&, const Frame&, std::shared_ptr<const Settings>)> onJoinRequest;
};

// The message content as text: plain or extended text as typed, a caption plus
// "[CQ:image]", "[CQ:video]" or "[CQ:file]", "[CQ:contact]", "[CQ:location]",
// "[CQ:record]", "[CQ:face]", "[CQ:forward]" after forwarded extended text,
// images, videos and documents; empty for anything else.
std::string msgText(const wa::Content& content);

// The message id a frame carries: "<chat>|<sender>|<id>" in standard identity
// texts, as a JSON string.
std::string frameMessageID(const wa::MessageInfo& info);

// The name the account's contact store gives a user: the saved full name, else
// the user's own name, else the business name; empty when unknown or without a
// client (2 s limit).
std::string displayName(const Account& account, const wa::Jid& user);

// A group message from somebody else becomes a "message" frame (reactions,
// protocol messages and messages without content become nothing). Remembers the
// group's identity. Senders in managed groups get their role from the cached
// member list.
void onWAMessage(Account& account, const wa::IncomingMessage& message, const FrameSink& sink);

// A membership change: the group's cached information is dropped; in a managed
// group each member who joined becomes a "group_increase" frame and each who
// left a "group_decrease" frame.
void onGroupInfo(Account& account, const wa::GroupInfoChanged& change, const FrameSink& sink);

// How often the pending join requests are read.
inline constexpr Duration kJoinPollEvery = std::chrono::seconds(75);

// One round of the join-request poll, while connected and when join review is
// on or the blacklist has entries: the pending join requests of every managed
// group become "request" frames for sink.onJoinRequest, 2 seconds apart. Ends
// early when `stop` is requested.
void pollJoinRequests(Account& account, const GlobalStore& global, const FrameSink& sink,
                      std::stop_token stop);

// A log line describing a frame: "[<group>] <what> <user>: <text>".
std::string describeFrame(const Frame& frame);

}  // namespace bw
