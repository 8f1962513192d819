// Inputs of the simulated network's control functions (tests, demo mode and the
// control routes). Plain values with JSON field tables.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "core/fields.hpp"
#include "wa/sim/world.hpp"

namespace bw::wa::sim {

// A new phone. An empty `lid` gets a new LID unless `noLid` is set; a hidden
// phone always gets one.
struct PhoneSpec {
  std::string number;
  std::string lid;
  bool noLid = false;
  std::string pushName;
  std::string businessName;
  bool hidden = false;
  std::string account;

  static constexpr auto jsonFields() {
    return std::tuple{field("number", &PhoneSpec::number),
                      field("lid", &PhoneSpec::lid),
                      field("noLid", &PhoneSpec::noLid),
                      field("pushName", &PhoneSpec::pushName),
                      field("businessName", &PhoneSpec::businessName),
                      field("hidden", &PhoneSpec::hidden),
                      field("account", &PhoneSpec::account)};
  }
};

// A new group. The creator becomes its owner; members are phone numbers.
struct GroupSpec {
  std::string subject;
  std::string topic;
  std::string creator;
  std::vector<SimMember> members;
  bool announce = false;
  bool locked = true;
  bool approval = false;
  bool lidMode = false;

  static constexpr auto jsonFields() {
    return std::tuple{
        field("subject", &GroupSpec::subject),   field("topic", &GroupSpec::topic),
        field("creator", &GroupSpec::creator),   field("members", &GroupSpec::members),
        field("announce", &GroupSpec::announce), field("locked", &GroupSpec::locked),
        field("approval", &GroupSpec::approval), field("lidMode", &GroupSpec::lidMode)};
  }
};

// A message a phone posts. `chat`: a group id (with or without "@g.us") or the
// number of a phone for a private message. `kind` is one of "text", "image",
// "video", "audio", "voice", "document", "sticker", "contact", "contacts",
// "location", "live_location", "poll", "reaction", "revoke", "edit", "other".
// `text` is the text, caption, poll question, emoji, edited text, contact or
// place name; `options` the poll options or the names of a contact list. A text
// that is forwarded, mentions somebody or quotes a message goes out as extended
// text, as WhatsApp does. `target` (message id) and `targetFrom` (its sender's
// number, default: this sender) name the message a reaction, revocation, edit or
// quote is about. `id` empty: a new message id.
struct Post {
  std::string chat;
  std::string from;
  std::string kind = "text";
  std::string text;
  bool forwarded = false;
  std::vector<std::string> mentions;
  std::vector<std::string> options;
  std::string fileName;
  std::string mimeType;
  std::uint64_t size = 0;
  double latitude = 0;
  double longitude = 0;
  std::string target;
  std::string targetFrom;
  std::string url;
  std::string id;

  static constexpr auto jsonFields() {
    return std::tuple{field("chat", &Post::chat),
                      field("from", &Post::from),
                      field("kind", &Post::kind),
                      field("text", &Post::text),
                      field("forwarded", &Post::forwarded),
                      field("mentions", &Post::mentions),
                      field("options", &Post::options),
                      field("fileName", &Post::fileName),
                      field("mimeType", &Post::mimeType),
                      field("size", &Post::size),
                      field("latitude", &Post::latitude),
                      field("longitude", &Post::longitude),
                      field("target", &Post::target),
                      field("targetFrom", &Post::targetFrom),
                      field("url", &Post::url),
                      field("id", &Post::id)};
  }
};

}  // namespace bw::wa::sim
