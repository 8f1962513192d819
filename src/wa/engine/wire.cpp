/*
 * Converts the seam's values to and from Json. Reading goes through small helpers (str, flag,
 * number, integer, field, jid, jids) that test a value's type before extracting it, so the larger
 * readers can nest without checks: field hands them a null for a missing object, and the helpers
 * turn that null into empty results. Writing starts at contentToWire, which visits the content
 * with ToWire. Kind names and keys are spelled out separately in ToWire and contentFromWire, so a
 * change on one side needs the same change on the other.
 */
#include "wa/engine/wire.hpp"

#include <array>
#include <cmath>

#include <nlohmann/json.hpp>

namespace bw::wa::engine {

namespace {

// A letter's position is its 6-bit value ('A' is 0, 'a' 26, '0' 52), and base64Decode builds its
// reverse table from this text, so the order matters.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool flag(const Json& j, const char* key) {
  if (!j.is_object()) return false;
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// A non-finite value becomes 0, so the range test in integer never meets a NaN, which would slip
// past both of its comparisons.
double number(const Json& j, const char* key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return 0;
  double v = it->get<double>();
  return std::isfinite(v) ? v : 0;
}

// The value passes through a double, so a fraction is cut toward zero (2.9 gives 2) and whole
// numbers beyond 2^53 may be rounded (9007199254740993 gives 9007199254740992).
std::int64_t integer(const Json& j, const char* key) {
  double v = number(j, key);
  // Casting a double outside the 64-bit range is undefined in C++. The bounds lie just inside the
  // limit of about 9.223e18, and a value at or past them reads as 0.
  if (v <= -9.2e18 || v >= 9.2e18) return 0;
  return static_cast<std::int64_t>(v);
}

// Returns a reference, not a copy: into `j` when the key exists, otherwise to a null value shared
// by all calls. The result is valid only while `j` lives, so don't pass a temporary.
const Json& field(const Json& j, const char* key) {
  static const Json kNull;
  if (!j.is_object()) return kNull;
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

Jid jid(const Json& j, const char* key) {
  std::string text = str(j, key);
  if (text.empty()) return {};
  auto parsed = parseJid(text);
  return parsed ? *parsed : Jid{};
}

// Entries that are not texts or do not parse are dropped, so the result can be shorter than `list`
// and positions need not match; the order of the rest is kept.
std::vector<Jid> jids(const Json& list) {
  std::vector<Jid> out;
  if (!list.is_array()) return out;
  for (const auto& item : list) {
    if (!item.is_string()) continue;
    if (auto parsed = parseJid(item.get<std::string>())) out.push_back(*parsed);
  }
  return out;
}

std::string jidText(const Jid& j) { return j.empty() ? std::string() : j.str(); }

SysTime fromUnixSeconds(std::int64_t s) { return fromUnixMs(s * 1000); }

ContextInfo contextFromWire(const Json& c) {
  ContextInfo out;
  out.forwarded = flag(c, "forwarded");
  out.forwardingScore = static_cast<int>(integer(c, "forwardingScore"));
  out.mentioned = jids(field(c, "mentioned"));
  out.quotedId = str(c, "quotedId");
  out.quotedSender = jid(c, "quotedSender");
  return out;
}

Json contextToWire(const ContextInfo& c) {
  return Json{{"forwarded", c.forwarded},
              {"forwardingScore", c.forwardingScore},
              {"mentioned", jidsToWire(c.mentioned)},
              {"quotedId", c.quotedId},
              {"quotedSender", jidText(c.quotedSender)}};
}

MessageKey keyFromWire(const Json& k) {
  return MessageKey{jid(k, "chat"), jid(k, "sender"), str(k, "id"), flag(k, "fromMe")};
}

Json keyToWire(const MessageKey& k) {
  return Json{
      {"chat", jidText(k.chat)}, {"sender", jidText(k.sender)}, {"id", k.id}, {"fromMe", k.fromMe}};
}

ContactCard cardFromWire(const Json& c) {
  return ContactCard{str(c, "displayName"), str(c, "vcard")};
}

Json cardToWire(const ContactCard& c) {
  return Json{{"displayName", c.displayName}, {"vcard", c.vcard}};
}

// Compares against mediaKindName, so reading and writing share one set of names. A kind left out
// of this list would still be written by ToWire but read back as OtherContent.
std::optional<MediaKind> mediaKindFromName(std::string_view name) {
  for (MediaKind k : {MediaKind::Image, MediaKind::Video, MediaKind::Audio, MediaKind::Document,
                      MediaKind::Sticker}) {
    if (mediaKindName(k) == name) return k;
  }
  return std::nullopt;
}

// std::visit in contentToWire picks the overload for the alternative held, so a new Content
// alternative needs an overload here and a branch in contentFromWire.
struct ToWire {
  Json operator()(const std::monostate&) const { return Json{{"kind", "none"}}; }
  Json operator()(const TextContent& c) const { return Json{{"kind", "text"}, {"text", c.text}}; }
  Json operator()(const ExtendedTextContent& c) const {
    return Json{{"kind", "extendedText"},
                {"text", c.text},
                {"matchedUrl", c.matchedUrl},
                {"context", contextToWire(c.context)}};
  }
  Json operator()(const MediaContent& c) const {
    // The key and the hashes are raw bytes, while JSON texts must be UTF-8, hence the base64;
    // contentFromWire decodes the same three fields.
    return Json{{"kind", "media"},
                {"media", mediaKindName(c.kind)},
                {"caption", c.caption},
                {"mimeType", c.mimeType},
                {"fileName", c.fileName},
                {"title", c.title},
                {"voiceNote", c.voiceNote},
                {"url", c.url},
                {"directPath", c.directPath},
                {"mediaKey", base64Encode(c.mediaKey)},
                {"fileEncSha256", base64Encode(c.fileEncSha256)},
                {"fileSha256", base64Encode(c.fileSha256)},
                {"fileLength", c.fileLength},
                {"context", contextToWire(c.context)}};
  }
  Json operator()(const ContactContent& c) const {
    return Json{
        {"kind", "contact"}, {"card", cardToWire(c.card)}, {"context", contextToWire(c.context)}};
  }
  Json operator()(const ContactListContent& c) const {
    Json cards = Json::array();
    for (const auto& card : c.cards) cards.push_back(cardToWire(card));
    return Json{{"kind", "contacts"},
                {"displayName", c.displayName},
                {"cards", std::move(cards)},
                {"context", contextToWire(c.context)}};
  }
  Json operator()(const LocationContent& c) const {
    return Json{{"kind", "location"},       {"latitude", c.latitude},
                {"longitude", c.longitude}, {"name", c.name},
                {"address", c.address},     {"caption", c.caption},
                {"live", c.live},           {"context", contextToWire(c.context)}};
  }
  Json operator()(const PollContent& c) const {
    return Json{{"kind", "poll"},
                {"name", c.name},
                {"options", c.options},
                {"selectableCount", c.selectableCount}};
  }
  Json operator()(const ReactionContent& c) const {
    return Json{{"kind", "reaction"}, {"target", keyToWire(c.target)}, {"emoji", c.emoji}};
  }
  Json operator()(const ProtocolContent& c) const {
    std::string_view kind = c.kind == ProtocolKind::Revoke ? "revoke"
                            : c.kind == ProtocolKind::Edit ? "edit"
                                                           : "other";
    return Json{{"kind", "protocol"},
                {"protocol", kind},
                {"target", keyToWire(c.target)},
                {"editedText", c.editedText}};
  }
  Json operator()(const OtherContent& c) const { return Json{{"kind", "other"}, {"type", c.type}}; }
};

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Without the cast, a byte from 0x80 up would be negative where char is signed, and its sign
  // bits would spoil the other bytes of the group.
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  // Written as i + 2 < size because size - 2 would wrap round for inputs shorter than two bytes.
  // "Man" is 0x4D616E, split into 19, 22, 5 and 46: "TWFu".
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    for (int s : {18, 12, 6, 0}) out += kAlphabet[(v >> s) & 63];
  }
  // One byte left: its 8 bits fill two letters, the low four bits of the second being zero. "M"
  // gives 19 and 16, so "TQ==".
  if (i + 1 == bytes.size()) {
    unsigned v = at(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    // Two bytes left: 16 bits fill three letters, the last ending in two zero bits. "Ma" gives 19,
    // 22 and 4, so "TWE=".
    unsigned v = (at(i) << 16) | (at(i + 1) << 8);
    for (int s : {18, 12, 6}) out += kAlphabet[(v >> s) & 63];
    out += '=';
  }
  return out;
}

std::string base64Decode(std::string_view text) {
  std::array<int, 256> value{};
  value.fill(-1);
  for (std::size_t k = 0; k < kAlphabet.size(); ++k) {
    value[static_cast<unsigned char>(kAlphabet[k])] = static_cast<int>(k);
  }
  // The URL-safe alphabet's two letters too.
  value['-'] = 62;
  value['_'] = 63;
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char ch : text) {
    int v = value[static_cast<unsigned char>(ch)];
    if (v < 0) continue;
    // `acc` is never cleared: used bits move up and fall off the unsigned value, and the mask
    // below picks out the current byte. `bits` counts the low bits not yet written out.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      // Example "TWE=": T and W make 12 bits, 19 * 64 + 22 = 1238, and 1238 >> 4 is 77, 'M', with
      // 4 bits kept. E brings them to 10, which gives 'a' and leaves 2 bits that are dropped at
      // the end.
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

Json contentToWire(const Content& content) { return std::visit(ToWire{}, content); }

Content contentFromWire(const Json& c) {
  std::string kind = str(c, "kind");
  if (kind == "text") return TextContent{str(c, "text")};
  if (kind == "extendedText") {
    return ExtendedTextContent{str(c, "text"), str(c, "matchedUrl"),
                               contextFromWire(field(c, "context"))};
  }
  if (kind == "media") {
    auto mediaKind = mediaKindFromName(str(c, "media"));
    if (!mediaKind) return OtherContent{str(c, "media")};
    MediaContent m;
    m.kind = *mediaKind;
    m.caption = str(c, "caption");
    m.mimeType = str(c, "mimeType");
    m.fileName = str(c, "fileName");
    m.title = str(c, "title");
    m.voiceNote = flag(c, "voiceNote");
    m.url = str(c, "url");
    m.directPath = str(c, "directPath");
    m.mediaKey = base64Decode(str(c, "mediaKey"));
    m.fileEncSha256 = base64Decode(str(c, "fileEncSha256"));
    m.fileSha256 = base64Decode(str(c, "fileSha256"));
    std::int64_t length = integer(c, "fileLength");
    // A negative length cast to unsigned would become enormous, so it counts as 0, like a missing
    // one.
    m.fileLength = length > 0 ? static_cast<std::uint64_t>(length) : 0;
    m.context = contextFromWire(field(c, "context"));
    return m;
  }
  if (kind == "contact") {
    return ContactContent{cardFromWire(field(c, "card")), contextFromWire(field(c, "context"))};
  }
  if (kind == "contacts") {
    ContactListContent list{str(c, "displayName"), {}, contextFromWire(field(c, "context"))};
    if (const Json& cards = field(c, "cards"); cards.is_array()) {
      // An entry that is no object still yields a card with empty texts, so the number of cards
      // matches the array.
      for (const auto& card : cards) list.cards.push_back(cardFromWire(card));
    }
    return list;
  }
  if (kind == "location") {
    return LocationContent{number(c, "latitude"),
                           number(c, "longitude"),
                           str(c, "name"),
                           str(c, "address"),
                           str(c, "caption"),
                           flag(c, "live"),
                           contextFromWire(field(c, "context"))};
  }
  if (kind == "poll") {
    PollContent poll{str(c, "name"), {}, static_cast<int>(integer(c, "selectableCount"))};
    if (const Json& options = field(c, "options"); options.is_array()) {
      // A mistyped option becomes an empty text instead of being skipped, so the others keep their
      // positions.
      for (const auto& o : options)
        poll.options.push_back(o.is_string() ? o.get<std::string>() : "");
    }
    // A missing or mistyped count arrives here as 0 and is raised to 1, as a negative one is. The
    // number of options sets no upper bound.
    if (poll.selectableCount < 1) poll.selectableCount = 1;
    return poll;
  }
  if (kind == "reaction") return ReactionContent{keyFromWire(field(c, "target")), str(c, "emoji")};
  if (kind == "protocol") {
    std::string p = str(c, "protocol");
    ProtocolKind pk = p == "revoke" ? ProtocolKind::Revoke
                      : p == "edit" ? ProtocolKind::Edit
                                    : ProtocolKind::Other;
    return ProtocolContent{pk, keyFromWire(field(c, "target")), str(c, "editedText")};
  }
  if (kind == "other") return OtherContent{str(c, "type")};
  if (kind == "none") return std::monostate{};
  // A missing or empty kind is named "unknown"; any other unrecognized kind keeps its name as the
  // type.
  return OtherContent{kind.empty() ? std::string("unknown") : kind};
}

MessageInfo infoFromWire(const Json& i) {
  MessageInfo info;
  info.chat = jid(i, "chat");
  info.sender = jid(i, "sender");
  info.senderAlt = jid(i, "senderAlt");
  info.fromMe = flag(i, "fromMe");
  info.isGroup = flag(i, "isGroup");
  info.id = str(i, "id");
  info.pushName = str(i, "pushName");
  info.timestamp = fromUnixSeconds(integer(i, "timestamp"));
  return info;
}

std::vector<GroupParticipant> participantsFromWire(const Json& list) {
  std::vector<GroupParticipant> out;
  if (!list.is_array()) return out;
  for (const auto& p : list) {
    GroupParticipant gp;
    gp.jid = jid(p, "jid");
    // Without a usable `jid` the entry is dropped, even when it has a `phoneNumber` or a `lid`;
    // those two may be empty in the result.
    if (gp.jid.empty()) continue;
    gp.phoneNumber = jid(p, "phoneNumber");
    gp.lid = jid(p, "lid");
    gp.isAdmin = flag(p, "isAdmin");
    gp.isSuperAdmin = flag(p, "isSuperAdmin");
    gp.displayName = str(p, "displayName");
    gp.error = static_cast<int>(integer(p, "error"));
    out.push_back(std::move(gp));
  }
  return out;
}

GroupInfo groupFromWire(const Json& g) {
  GroupInfo info;
  info.jid = jid(g, "jid");
  info.name = str(g, "name");
  info.owner = jid(g, "owner");
  info.topic = str(g, "topic");
  info.topicId = str(g, "topicId");
  info.isAnnounce = flag(g, "isAnnounce");
  info.isLocked = flag(g, "isLocked");
  info.isJoinApprovalRequired = flag(g, "isJoinApprovalRequired");
  info.isLidAddressed = flag(g, "isLidAddressed");
  info.created = fromUnixSeconds(integer(g, "created"));
  info.participants = participantsFromWire(field(g, "participants"));
  return info;
}

UploadResult uploadFromWire(const Json& u) {
  UploadResult r;
  r.url = str(u, "url");
  r.directPath = str(u, "directPath");
  r.mediaKey = base64Decode(str(u, "mediaKey"));
  r.fileEncSha256 = base64Decode(str(u, "fileEncSha256"));
  r.fileSha256 = base64Decode(str(u, "fileSha256"));
  std::int64_t length = integer(u, "fileLength");
  r.fileLength = length > 0 ? static_cast<std::uint64_t>(length) : 0;
  return r;
}

std::optional<Event> eventFromWire(const Json& e) {
  std::string name = str(e, "event");
  if (name == "connected") return Connected{};
  if (name == "disconnected") return Disconnected{};
  if (name == "loggedOut") {
    int reason = static_cast<int>(integer(e, "reason"));
    // A missing, mistyped or zero reason becomes 401, the default of LoggedOut, for which
    // describeReason has a text.
    return LoggedOut{flag(e, "onConnect"), reason == 0 ? 401 : reason};
  }
  if (name == "temporaryBan") {
    // A missing `expireSeconds` gives zero, which describe takes as a ban without a stated end.
    return TemporaryBan{static_cast<int>(integer(e, "code")),
                        std::chrono::seconds(integer(e, "expireSeconds"))};
  }
  if (name == "connectError") return ConnectError{str(e, "error")};
  if (name == "connectFailure") {
    return ConnectFailure{static_cast<int>(integer(e, "reason")), str(e, "message")};
  }
  if (name == "streamReplaced") return StreamReplaced{};
  if (name == "clientOutdated") return ClientOutdated{};
  if (name == "pairSuccess") {
    return PairSuccess{jid(e, "id"), jid(e, "lid"), str(e, "businessName"), str(e, "platform")};
  }
  if (name == "pushName")
    return PushNameChanged{jid(e, "user"), str(e, "oldName"), str(e, "newName")};
  if (name == "joinedGroup") return JoinedGroup{groupFromWire(field(e, "info"))};
  if (name == "groupChanged") {
    GroupInfoChanged c;
    c.group = jid(e, "group");
    c.sender = jid(e, "sender");
    c.timestamp = fromUnixSeconds(integer(e, "timestamp"));
    c.join = jids(field(e, "join"));
    c.leave = jids(field(e, "leave"));
    c.promote = jids(field(e, "promote"));
    c.demote = jids(field(e, "demote"));
    // The optionals are filled only from a field of the right type, so a change to an empty or
    // false value differs from no change: a topic of "" sets an empty text, an absent topic leaves
    // the optional unset. str and flag would merge the two cases.
    if (const Json& v = field(e, "name"); v.is_string()) c.name = v.get<std::string>();
    if (const Json& v = field(e, "topic"); v.is_string()) c.topic = v.get<std::string>();
    if (const Json& v = field(e, "announce"); v.is_boolean()) c.announce = v.get<bool>();
    if (const Json& v = field(e, "joinApproval"); v.is_boolean()) c.joinApproval = v.get<bool>();
    return c;
  }
  if (name == "message") {
    return IncomingMessage{infoFromWire(field(e, "info")), contentFromWire(field(e, "content"))};
  }
  return std::nullopt;
}

std::string_view participantActionName(ParticipantAction action) {
  switch (action) {
    case ParticipantAction::Add:
      return "add";
    case ParticipantAction::Remove:
      return "remove";
    case ParticipantAction::Promote:
      return "promote";
    case ParticipantAction::Demote:
      return "demote";
  }
  return "add";
}

// get<std::string> throws on a value of another type, so is_string is tested first. An empty text
// and a missing key look the same in the result; where the difference matters, use field, as the
// "groupChanged" branch of eventFromWire does.
std::string str(const Json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json jidsToWire(const std::vector<Jid>& list) {
  Json out = Json::array();
  for (const auto& j : list) out.push_back(j.str());
  return out;
}

}  // namespace bw::wa::engine
