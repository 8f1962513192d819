// Message contents, in both directions: what an incoming message event carries
// and what the program sends. One `Content` alternative per kind of message the
// program tells apart; `std::monostate` is an event that carries no message at
// all (for example one that could not be decrypted). Plain values.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/clock.hpp"
#include "wa/jid.hpp"
#include "wa/media.hpp"

namespace bw::wa {

// Names one message: its chat, its sender and WhatsApp's message id.
struct MessageKey {
  Jid chat;
  Jid sender;
  std::string id;
  bool fromMe = false;
};

// What a message says about other messages and people.
struct ContextInfo {
  bool forwarded = false;
  int forwardingScore = 0;
  std::vector<Jid> mentioned;
  std::string quotedId;  // empty: no quote
  Jid quotedSender;
};

struct TextContent {
  std::string text;
};

// Text with a link preview, a quote, mentions or a forward mark.
struct ExtendedTextContent {
  std::string text;
  std::string matchedUrl;
  ContextInfo context;
};

// Image, video, audio (`voiceNote` for a recorded voice message), document or
// sticker. The transfer fields are those of an upload (UploadResult).
struct MediaContent {
  MediaKind kind = MediaKind::Image;
  std::string caption;
  std::string mimeType;
  std::string fileName;  // documents
  std::string title;     // documents
  bool voiceNote = false;
  std::string url;
  std::string directPath;
  std::string mediaKey;
  std::string fileEncSha256;
  std::string fileSha256;
  std::uint64_t fileLength = 0;
  ContextInfo context;
};

// A media message that refers to an upload.
MediaContent mediaFromUpload(MediaKind kind, const UploadResult& upload);

struct ContactCard {
  std::string displayName;
  std::string vcard;
};

struct ContactContent {
  ContactCard card;
  ContextInfo context;
};

struct ContactListContent {
  std::string displayName;
  std::vector<ContactCard> cards;
  ContextInfo context;
};

// A shared location, or a live location when `live` is set.
struct LocationContent {
  double latitude = 0;
  double longitude = 0;
  std::string name;
  std::string address;
  std::string caption;  // live locations
  bool live = false;
  ContextInfo context;
};

struct PollContent {
  std::string name;
  std::vector<std::string> options;
  int selectableCount = 1;
};

// An emoji reaction to another message; an empty emoji takes a reaction back.
struct ReactionContent {
  MessageKey target;
  std::string emoji;
};

// Control messages: the recall ("revoke") of a message for everybody, the edit
// of a message's text, or another control message.
enum class ProtocolKind { Revoke, Edit, Other };

struct ProtocolContent {
  ProtocolKind kind = ProtocolKind::Other;
  MessageKey target;
  std::string editedText;  // Edit
};

// A kind of message this seam does not describe further ("anything else").
struct OtherContent {
  std::string type;
};

using Content = std::variant<std::monostate, TextContent, ExtendedTextContent, MediaContent,
                             ContactContent, ContactListContent, LocationContent, PollContent,
                             ReactionContent, ProtocolContent, OtherContent>;

// The recall of message `id` sent by `sender` in `chat`, ready to be sent to the
// chat. `fromMe` tells whether `sender` is the account itself.
Content buildRevoke(const Jid& chat, const Jid& sender, std::string id, bool fromMe);

// A short name of the content's kind for logs: "none", "text", "extended_text",
// "image", "video", "audio", "voice", "document", "sticker", "contact", "contacts",
// "location", "live_location", "poll", "reaction", "revoke", "edit", "protocol",
// or the type of an OtherContent.
std::string contentKindName(const Content& content);

// Who sent a message where, as the message event reports it.
struct MessageInfo {
  Jid chat;
  Jid sender;
  Jid senderAlt;  // the same person's other identity (phone number vs LID), if known
  bool fromMe = false;
  bool isGroup = false;
  std::string id;
  std::string pushName;  // the display name the sender's phone attached
  SysTime timestamp{};
};

// The answer to a sent message.
struct SendResult {
  std::string id;
  SysTime timestamp{};
};

}  // namespace bw::wa
