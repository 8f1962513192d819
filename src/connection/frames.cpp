/*
 * Turns group messages, membership changes and pending join requests into frames and passes them
 * to the sink's callbacks. Messages and membership changes arrive as events and are handed on at
 * once, while join requests are fetched group by group in a polling round. In all three paths
 * userNum turns a WhatsApp identity into a number, and lidOf keeps the LID text beside it where
 * that number is the LID's own. The account's mutex guards the connected flag and the group maps,
 * and is held only for short reads and writes, not while a callback runs.
 */
#include "connection/frames.hpp"

#include <type_traits>
#include <variant>

#include "connection/directory.hpp"
#include "core/json_writer.hpp"
#include "core/text.hpp"

namespace bw {

namespace {

using namespace std::chrono_literals;

constexpr Duration kContactLookupLimit = 2s;
constexpr Duration kJoinRequestLimit = 20s;
constexpr Duration kJoinRequestPause = 2s;

struct Rendered {
  std::string body;
  std::string tag;
  bool forwardable = false;  // the content's context may carry the forward mark
  bool forwarded = false;
};

// Takes the tag from the kind alone, so a caption never changes it. A kind outside the listed ones
// gives an empty view, which msgText treats as having no tag.
std::string_view mediaTag(const wa::MediaContent& m) {
  switch (m.kind) {
    case wa::MediaKind::Image:
      return "[CQ:image]";
    case wa::MediaKind::Video:
      return "[CQ:video]";
    case wa::MediaKind::Document:
      return "[CQ:file]";
    case wa::MediaKind::Audio:
      return "[CQ:record]";
    case wa::MediaKind::Sticker:
      return "[CQ:face]";
  }
  return {};
}

// Decides two things in render: whether the caption is used, and whether a forward mark may
// appear. Audio and stickers get neither.
bool captioned(wa::MediaKind kind) {
  return kind == wa::MediaKind::Image || kind == wa::MediaKind::Video ||
         kind == wa::MediaKind::Document;
}

// Keeps typed text and tag apart so that msgText can join them. The constexpr chain picks one
// branch per content type at compile time; a type without a branch gives an empty result, not an
// error.
Rendered render(const wa::Content& content) {
  return std::visit(
      [](const auto& c) -> Rendered {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, wa::TextContent>) {
          return Rendered{c.text, "", false, false};
        } else if constexpr (std::is_same_v<T, wa::ExtendedTextContent>) {
          return Rendered{c.text, "", true, c.context.forwarded};
        } else if constexpr (std::is_same_v<T, wa::MediaContent>) {
          bool withCaption = captioned(c.kind);
          return Rendered{withCaption ? c.caption : std::string(), std::string(mediaTag(c)),
                          withCaption, c.context.forwarded};
        } else if constexpr (std::is_same_v<T, wa::ContactContent> ||
                             std::is_same_v<T, wa::ContactListContent>) {
          return Rendered{"", "[CQ:contact]", false, false};
        } else if constexpr (std::is_same_v<T, wa::LocationContent>) {
          return Rendered{"", "[CQ:location]", false, false};
        } else {
          return Rendered{};
        }
      },
      content);
}

// A reaction or a control message (revocation, edit, ...), or no message at all.
bool carriesNoMessage(const wa::Content& content) {
  return std::holds_alternative<std::monostate>(content) ||
         std::holds_alternative<wa::ReactionContent>(content) ||
         std::holds_alternative<wa::ProtocolContent>(content);
}

// Moves the frame into the callback, so the callback owns it. The test matters because calling an
// empty std::function throws.
void hand(Account& account, Frame frame, const FrameSink& sink) {
  if (sink.onEvent) sink.onEvent(account, std::move(frame));
}

// The member's LID identity when their number is the LID's (no phone number
// is known for them), else empty.
std::string lidOf(const wa::Jid& id, std::int64_t user) {
  // Where userNum found some other number for the member, the LID's digits differ from it and the
  // result is empty. The device part is dropped so that the text names the user, not one device.
  if (!id.isLid() || decimalUser(id.user) != user) return {};
  return id.withoutDevice().str();
}

Frame memberFrame(std::string_view noticeType, std::int64_t group, std::int64_t user) {
  Frame f;
  f.postType = "notice";
  f.noticeType = noticeType;
  f.groupID = group;
  f.userID = user;
  return f;
}

}  // namespace

std::string msgText(const wa::Content& content) {
  Rendered r = render(content);
  std::string tags = r.tag;
  // Both flags are needed: render copies the forwarded flag for audio and stickers too, but leaves
  // forwardable false for them.
  if (r.forwardable && r.forwarded) tags += "[CQ:forward]";
  if (tags.empty()) return r.body;
  // A forwarded image with caption "hi" gives "hi [CQ:image][CQ:forward]". Without a caption the
  // joining space comes first and trimSpace removes it. Text without tags returned above
  // untrimmed.
  return std::string(trimSpace(r.body + " " + tags));
}

std::string frameMessageID(const wa::MessageInfo& info) {
  std::string id;
  // The JSON writer adds the quotes and escapes, so they are part of the id and a reader has to
  // decode the string before splitting it at "|".
  JsonWriter(id).string(info.chat.str() + "|" + info.sender.str() + "|" + info.id);
  return id;
}

std::string displayName(const Account& account, const wa::Jid& user) {
  // Holding the client in a local keeps it at hand for the whole lookup. No client, a failed
  // lookup and an unknown contact all end in the same empty name.
  auto cli = client(account);
  if (!cli) return {};
  auto found = cli->store()->contact(account.deadline(kContactLookupLimit), user);
  if (!found || !found->found) return {};
  for (const std::string* name : {&found->fullName, &found->pushName, &found->businessName}) {
    if (!name->empty()) return *name;
  }
  return {};
}

void onWAMessage(Account& account, const wa::IncomingMessage& message, const FrameSink& sink) {
  const wa::MessageInfo& info = message.info;
  if (info.fromMe || !info.isGroup || !info.chat.isGroup()) return;
  if (carriesNoMessage(message.content)) return;

  // Runs before the sender is resolved, so the group is remembered even when the message is then
  // dropped because its sender has no number.
  std::int64_t group = seenGroup(account, info.chat);
  std::int64_t user = userNum(account, info.sender, info.senderAlt);
  if (user == 0) return;

  Frame f;
  f.postType = "message";
  f.messageType = "group";
  f.groupID = group;
  f.userID = user;
  f.lid = lidOf(info.sender, user);
  // May be empty for a content type that render does not know; the frame is still handed on.
  f.rawMessage = msgText(message.content);
  f.sender.nickname = info.pushName;
  f.messageID = frameMessageID(info);
  f.sender.role = "member";
  // Other groups skip the member lookup and keep "member", as does a sender missing from the
  // cached list. The super admin flag is tested first, so it wins over the admin flag.
  if (account.getSettings()->isManaged(group)) {
    if (auto member = participantCached(account, group, info.sender)) {
      f.sender.role = member->isSuperAdmin ? "owner" : member->isAdmin ? "admin" : "member";
    }
  }
  hand(account, std::move(f), sink);
}

void onGroupInfo(Account& account, const wa::GroupInfoChanged& change, const FrameSink& sink) {
  std::int64_t group = groupNumber(change.group);
  {
    // Runs before the early returns, so a change without joins or leaves, or in an unmanaged
    // group, also drops the cached information. The block frees the lock before the contact
    // lookups, which may take up to 2 seconds each.
    MutexLock g(account.mu);
    account.wa.ginfo.erase(group);
    account.wa.groups[group] = change.group;
  }
  if (change.join.empty() && change.leave.empty()) return;
  if (!account.getSettings()->isManaged(group)) return;
  for (const auto& jid : change.join) {
    std::int64_t user = userNum(account, jid);
    // An identity without a number is skipped alone; the other members of the same change still
    // get their frames.
    if (user == 0) continue;
    Frame f = memberFrame("group_increase", group, user);
    f.lid = lidOf(jid, user);
    f.sender.nickname = displayName(account, jid);
    hand(account, std::move(f), sink);
  }
  for (const auto& jid : change.leave) {
    std::int64_t user = userNum(account, jid);
    if (user == 0) continue;
    hand(account, memberFrame("group_decrease", group, user), sink);
  }
}

void pollJoinRequests(Account& account, const GlobalStore& global, const FrameSink& sink,
                      std::stop_token stop) {
  Clock& clock = account.clock();
  bool connected = false;
  {
    MutexLock g(account.mu);
    connected = account.connected;
  }
  // One snapshot serves the whole round, so settings changed meanwhile take effect in the next
  // one.
  std::shared_ptr<const Settings> settings = account.getSettings();
  auto cli = client(account);
  if (!connected || !cli) return;
  if (!settings->joinReview.enabled && global.getGlobal()->blacklist.empty()) return;
  for (std::int64_t group : settings->managedGroups) {
    auto jid = groupJID(account, group);
    if (!jid) continue;
    auto requests = cli->joinRequests(Deadline(clock, kJoinRequestLimit, stop), *jid);
    // A failed or timed-out query costs only this group its turn; the round goes on with the next.
    if (!requests) continue;
    for (const auto& request : *requests) {
      Frame f;
      f.postType = "request";
      f.requestType = "group";
      f.subType = "add";
      f.groupID = group;
      // Unlike in the event paths, a user number of 0 does not drop the frame: the flag still
      // identifies the requester.
      f.userID = userNum(account, request.jid);
      f.flag = request.jid.str();
      f.lid = lidOf(request.jid, f.userID);
      if (sink.onJoinRequest) sink.onJoinRequest(account, f, settings);
      // A false result ends the whole round, not just this group. The pause also follows a group's
      // last request, so requests of neighbouring groups are spaced too.
      if (!clock.sleepFor(kJoinRequestPause, stop, "join request pause")) return;
    }
  }
}

// Tests the post type first, then the notice type; whatever is left is worded as a join request,
// with the flag in place of a nickname.
std::string describeFrame(const Frame& f) {
  std::int64_t group = f.groupID;
  std::int64_t user = f.userID;
  if (f.postType == "message") {
    return fmt::format("[{}] 群消息 {}（{}）：{}", group, user, f.sender.nickname, f.rawMessage);
  }
  if (f.noticeType == "group_increase") {
    return fmt::format("[{}] 入群 {}（{}）", group, user, f.sender.nickname);
  }
  if (f.noticeType == "group_decrease") return fmt::format("[{}] 退群 {}", group, user);
  return fmt::format("[{}] 入群申请 {}（{}）", group, user, f.flag);
}

}  // namespace bw
