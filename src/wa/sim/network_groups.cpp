// Messages, media and group requests of the simulated network's clients.
#include <limits>

#include <fmt/format.h>

#include "core/files.hpp"
#include "wa/sim/whatsapp_service.hpp"

namespace bw::wa::sim {

namespace {

// Once this many uploads are held, upload() drops the oldest. Media from a dropped upload can no
// longer be sent, as sendMessage() looks it up by its path.
constexpr std::size_t kUploadsKept = 200;

std::vector<std::string> jidTexts(const std::vector<Jid>& jids) {
  std::vector<std::string> out;
  out.reserve(jids.size());
  for (const auto& j : jids) out.push_back(j.str());
  return out;
}

// What a send looks like in the network log.
NetLogEntry describeSend(const ClientState& c, const Jid& chat, const Content& message) {
  // The entry kind is "message" for all contents but a revoke. Contents without a branch below are
  // logged with just their kind name in media.
  NetLogEntry e = logEntry(c.account, "message", chat.str());
  e.media = contentKindName(message);
  if (const auto* t = std::get_if<TextContent>(&message)) {
    e.text = t->text;
  } else if (const auto* x = std::get_if<ExtendedTextContent>(&message)) {
    e.text = x->text;
    e.mentions = jidTexts(x->context.mentioned);
  } else if (const auto* m = std::get_if<MediaContent>(&message)) {
    e.mime = m->mimeType;
    e.size = m->fileLength;
    e.caption = m->caption;
    e.fileName = m->fileName;
    e.mentions = jidTexts(m->context.mentioned);
  } else if (const auto* p = std::get_if<ProtocolContent>(&message)) {
    if (p->kind == ProtocolKind::Revoke) {
      // For a revoke, target holds the author of the deleted message and messageId that message's
      // id. An edit instead puts the message id in target and leaves messageId for sendMessage()
      // to fill.
      e.kind = "revoke";
      e.target = p->target.sender.str();
      e.messageId = p->target.id;
    } else if (p->kind == ProtocolKind::Edit) {
      e.text = p->editedText;
      e.target = p->target.id;
    }
  } else if (const auto* r = std::get_if<ReactionContent>(&message)) {
    e.text = r->emoji;
    e.target = r->target.id;
  }
  return e;
}

// The simulator's stand-in for media encryption: the plain bytes XORed with a
// key stream derived from the media key, followed by a 10-byte tag.
std::string encryptMedia(std::string_view plain, const std::string& mediaKey) {
  std::string out(plain);
  std::string block;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Each hash covers 32 bytes of the stream, so a new one is made at every multiple of 32. Byte
    // 70 uses block 2 at offset 6.
    if (i % 32 == 0) block = sha256(fmt::format("{}{}", mediaKey, i / 32));
    out[i] = static_cast<char>(out[i] ^ block[i % 32]);
  }
  // The tag depends on the key and the encrypted bytes. 100 plain bytes become 110, and an empty
  // input gives the tag alone.
  return out + sha256(mediaKey + out).substr(0, 10);
}

}  // namespace

// ---- Delivery to other clients.

std::vector<std::shared_ptr<ClientState>> WhatsAppService::phoneAudience(std::string_view a,
                                                                         std::string_view b) const {
  // Collects the logged-in clients of both ends of a private chat. Walking clients_ once keeps a
  // client from appearing twice, even when a phone writes to itself.
  std::vector<std::shared_ptr<ClientState>> out;
  for (const auto& c : clients_) {
    if (c->loggedIn && (c->phone == a || c->phone == b)) out.push_back(c);
  }
  return out;
}

// Builds a separate message for each client, because fromMe and, in private chats, the chat itself
// depend on who receives it. A null g means a private chat, and to is then the other end.
void WhatsAppService::deliverMessage(const SimGroup* g, const SimPhone& from, int fromDevice,
                                     const SimPhone* to,
                                     const std::vector<std::shared_ptr<ClientState>>& audience,
                                     const Content& content, const std::string& id,
                                     const ClientState* except) {
  for (const auto& r : audience) {
    // Skips the one client that sent the message, since it gets its answer from the send. Other
    // clients of the same phone still receive a copy.
    if (r.get() == except) continue;
    IncomingMessage m;
    m.info.fromMe = r->phone == from.number;
    if (g != nullptr) {
      m.info.chat = groupJid(*g);
      m.info.isGroup = true;
      m.info.sender = addressed(*g, from);
      m.info.senderAlt = alternative(*g, from);
    } else {
      m.info.sender = from.hidden ? lidJid(from) : pnJid(from);
      // A hidden sender gets no alternative address, so its phone number is not passed on.
      m.info.senderAlt = from.hidden ? Jid{} : lidJid(from);
      // A private chat is named after the other side. When A writes to B, B's clients see chat A,
      // while A's own clients see chat B through the next line.
      m.info.chat = m.info.sender;
      if (m.info.fromMe && to != nullptr) m.info.chat = to->hidden ? lidJid(*to) : pnJid(*to);
    }
    // Set after the chat was copied from the sender, so the device number marks the sender and not
    // the chat.
    m.info.sender.device = static_cast<std::uint16_t>(fromDevice);
    m.info.id = id;
    m.info.pushName = from.pushName;
    m.info.timestamp = clock_.now();
    m.content = content;
    emit(*r, std::move(m));
  }
}

// Sends the full group description to the logged-in clients of one number, which is what a new
// member needs in place of a change event.
void WhatsAppService::joined(const SimGroup& g, std::string_view number) {
  for (const auto& c : clients_) {
    if (c->loggedIn && c->phone == number) emit(*c, JoinedGroup{groupInfoOf(g)});
  }
}

// Tells everyone concerned about a change that is already in g. Callers that alter the membership
// pass the audience from before it, so those who left still hear of it; the others pass an empty
// list.
void WhatsAppService::announceChange(const SimGroup& g,
                                     const std::vector<std::shared_ptr<ClientState>>& before,
                                     GroupInfoChanged change,
                                     const std::vector<std::string>& added) {
  auto audience = before;
  for (const auto& c : groupAudience(g)) {
    // A client present both before and after the change must get one event, not two.
    if (std::find(audience.begin(), audience.end(), c) == audience.end()) audience.push_back(c);
  }
  for (const auto& c : audience) {
    // Clients of an added phone are skipped here and get JoinedGroup below instead.
    if (std::find(added.begin(), added.end(), c->phone) != added.end()) continue;
    emit(*c, change);
  }
  for (const auto& number : added) joined(g, number);
}

// ---- Messages.

Result<SendResult> WhatsAppService::sendMessage(ClientState& c, const Deadline& d, const Jid& chat,
                                                const Content& message) {
  // The body runs with mu_ held, so checks, log entry and delivery see one state of the world.
  // Each path through it writes one log entry: refusals through refuse(), a successful send just
  // before delivery.
  return request<SendResult>(
      c, d, "sendMessage", true, [&]() BW_REQUIRES(mu_) -> Result<SendResult> {
        NetLogEntry e = describeSend(c, chat, message);
        // Every refusal in this body goes through here, so that the log entry carries the same
        // error text the client receives.
        auto refuse = [&](Error err) BW_REQUIRES(mu_) -> Result<SendResult> {
          e.error = err.text;
          record(e);
          return std::unexpected(err);
        };
        if (std::holds_alternative<std::monostate>(message)) return refuse(iqError(400));
        if (auto it = rateRefusals_.find(c.account); it != rateRefusals_.end()) {
          // The counter holds how many more sends of this account are to be refused. With 2, the
          // first send leaves 1, the second reaches 0 and removes the entry, and the third goes
          // through.
          if (--it->second <= 0) rateRefusals_.erase(it);
          return refuse(sendRefused(429));
        }
        if (const auto* m = std::get_if<MediaContent>(&message)) {
          // Media must come from an upload of the same kind (the kinds are
          // encrypted differently; a sticker travels as an image).
          auto it = uploads_.find(m->directPath);
          auto kindOf = [](MediaKind k) { return k == MediaKind::Sticker ? MediaKind::Image : k; };
          // Hash, length and kind must all agree with the stored upload. The length compared is
          // that of the plain bytes, as upload() reports it in fileLength.
          if (it == uploads_.end() || it->second.fileSha256 != m->fileSha256 ||
              it->second.plain.size() != m->fileLength ||
              kindOf(it->second.kind) != kindOf(m->kind)) {
            return refuse(sendRefused(400));
          }
        }
        const SimPhone* me = world_.phone(c.phone);
        if (me == nullptr) return refuse(notLoggedIn());
        std::string id = newMessageId();
        if (chat.isGroup()) {
          SimGroup* g = world_.group(chat.user);
          if (g == nullptr)
            return refuse(seamError(ErrorCode::NotFound,
                                    "failed to get group members: " + iqError(404).text));
          const SimMember* member = findMember(*g, c.phone);
          // A sender outside the group is refused with 403, while an unknown group gives 404
          // above.
          if (member == nullptr) {
            return refuse(seamError(ErrorCode::Forbidden,
                                    "failed to get group members: " + iqError(403).text));
          }
          bool admin = member->admin || member->owner;
          const auto* protocol = std::get_if<ProtocolContent>(&message);
          if (protocol != nullptr && protocol->kind == ProtocolKind::Revoke) {
            // A revoke is judged by authorship: one's own message may be deleted by the key's
            // fromMe mark or by the sender's phone, another's by admins. Since revokes do not
            // reach the announce test below, ordinary members can still delete their own messages
            // there.
            const SimPhone* author = phoneOf(protocol->target.sender);
            bool own = protocol->target.fromMe || (author != nullptr && author->number == c.phone);
            if (!own && !admin) return refuse(sendRefused(403));
          } else if (g->announce && !admin) {
            return refuse(sendRefused(403));
          }
          // describeSend() has already filled messageId for a revoke, and that id of the deleted
          // message is kept in the log.
          if (e.messageId.empty()) e.messageId = id;
          record(e);
          deliverMessage(g, *me, c.device, nullptr, groupAudience(*g), message, id, &c);
        } else if (chat.isUser() || chat.isLid()) {
          const SimPhone* to = phoneOf(chat);
          if (to == nullptr)
            return refuse(
                seamError(ErrorCode::NotFound, "failed to get device list: " + iqError(404).text));
          if (e.messageId.empty()) e.messageId = id;
          record(e);
          // Both ends are served in one pass, so the sender's other devices stay in step. &c
          // leaves out the client that is sending.
          deliverMessage(nullptr, *me, c.device, to, phoneAudience(me->number, to->number), message,
                         id, &c);
        } else {
          // Reached when the chat is neither a group nor a user or LID address.
          return refuse(iqError(400));
        }
        // This is the new message's own id, also for a revoke, whose log entry names the deleted
        // message instead.
        return SendResult{id, clock_.now()};
      });
}

Result<void> WhatsAppService::sendChatPresence(ClientState& c, const Deadline& d, const Jid& chat,
                                               ChatPresence state, PresenceMedia media) {
  // The presence goes into the network log and no event is emitted to other clients. The chat is
  // not looked up, so an unknown one is logged as well.
  return request<void>(c, d, "sendChatPresence", true, [&]() BW_REQUIRES(mu_) -> Result<void> {
    NetLogEntry e = logEntry(c.account, "presence", chat.str());
    // Any state other than Composing is logged as "paused".
    e.value = state == ChatPresence::Composing ? "composing" : "paused";
    if (media == PresenceMedia::Audio) e.media = "audio";
    record(e);
    return {};
  });
}

Result<UploadResult> WhatsAppService::upload(ClientState& c, const Deadline& d,
                                             const std::filesystem::path& file, MediaKind kind) {
  // A regular file only, as the engine reads it.
  auto read = readFileHead(file, std::numeric_limits<std::size_t>::max());
  // The file is read before request(), which keeps disk work out of the body that runs under mu_.
  // A read error returns here as BadRequest and leaves no log entry.
  if (!read) return std::unexpected(seamError(ErrorCode::BadRequest, read.error().text));
  const std::string& bytes = *read;
  return request<UploadResult>(
      c, d, "upload", true, [&]() BW_REQUIRES(mu_) -> Result<UploadResult> {
        UploadResult u;
        // The key comes from a serial, so uploading the same bytes twice gives different encrypted
        // bytes and thus two separate paths.
        u.mediaKey = sha256(fmt::format("media-key/{}", nextSerial()));
        std::string encrypted = encryptMedia(bytes, u.mediaKey);
        // This hash covers the encrypted bytes with their tag, while fileSha256 and fileLength
        // below describe the plain file.
        u.fileEncSha256 = sha256(encrypted);
        u.fileSha256 = sha256(bytes);
        u.fileLength = bytes.size();
        u.directPath =
            fmt::format("/v/t62.7118-24/{}.enc", hexUpper(u.fileEncSha256.substr(0, 16)));
        u.url = "https://mmg.whatsapp.net" + u.directPath;
        // The path is the key by which sendMessage() checks media and uploadedBytes() finds the
        // content. The plain bytes are what is kept.
        uploads_[u.directPath] = Upload{kind, std::string(bytes), u.fileSha256};
        uploadOrder_.push_back(u.directPath);
        // uploadOrder_ lists the paths from oldest to newest and must change together with
        // uploads_. The 201st upload removes the first.
        while (uploadOrder_.size() > kUploadsKept) {
          uploads_.erase(uploadOrder_.front());
          uploadOrder_.pop_front();
        }
        NetLogEntry e = logEntry(c.account, "upload");
        e.media = std::string(mediaKindName(kind));
        e.size = bytes.size();
        record(e);
        return u;
      });
}

// ---- Groups.

Result<std::vector<GroupInfo>> WhatsAppService::joinedGroups(ClientState& c, const Deadline& d) {
  // Lists the groups that have the client's phone as a member. An empty result is a success, not
  // an error.
  auto infos = request<std::vector<GroupInfo>>(
      c, d, "joinedGroups", true, [&]() BW_REQUIRES(mu_) -> Result<std::vector<GroupInfo>> {
        record(logEntry(c.account, "joined_groups"));
        std::vector<GroupInfo> out;
        for (const auto& g : world_.groups) {
          for (const auto& m : g.members) {
            if (m.number == c.phone) {
              out.push_back(groupInfoOf(g));
              break;
            }
          }
        }
        return out;
      });
  // learnGroup() runs after request() has returned, outside the body that holds mu_, and is
  // skipped when the request failed.
  if (infos) {
    for (const auto& info : *infos) learnGroup(c, info);
  }
  return infos;
}

// Answers members alone, and passes a successful answer to learnGroup() before returning it.
Result<GroupInfo> WhatsAppService::groupInfo(ClientState& c, const Deadline& d, const Jid& group) {
  auto info =
      request<GroupInfo>(c, d, "groupInfo", true, [&]() BW_REQUIRES(mu_) -> Result<GroupInfo> {
        NetLogEntry e = logEntry(c.account, "group_info", group.str());
        SimGroup* g = group.isGroup() ? world_.group(group.user) : nullptr;
        // 404 covers an unknown group as well as a JID that is not a group; 403 means the group
        // exists but the client's phone is not in it.
        int refusal = g == nullptr ? 404 : findMember(*g, c.phone) == nullptr ? 403 : 0;
        if (refusal != 0) {
          e.error = iqError(refusal).text;
          record(e);
          return std::unexpected(iqError(refusal));
        }
        record(e);
        return groupInfoOf(*g);
      });
  if (info) learnGroup(c, *info);
  return info;
}

Result<std::vector<GroupParticipant>> WhatsAppService::updateParticipants(
    ClientState& c, const Deadline& d, const Jid& group, const std::vector<Jid>& members,
    ParticipantAction action) {
  using Answer = std::vector<GroupParticipant>;
  // There are two levels of failure. A missing group, or a caller who is no admin, refuses the
  // whole call; otherwise each member gets its own code in the answer, where 0 means done, and the
  // others still go ahead.
  return request<Answer>(
      c, d, "updateParticipants", true, [&]() BW_REQUIRES(mu_) -> Result<Answer> {
        std::string kind = action == ParticipantAction::Add       ? "add"
                           : action == ParticipantAction::Remove  ? "remove"
                           : action == ParticipantAction::Promote ? "promote"
                                                                  : "demote";
        SimGroup* g = group.isGroup() ? world_.group(group.user) : nullptr;
        const SimMember* me = g != nullptr ? findMember(*g, c.phone) : nullptr;
        int refusal = g == nullptr ? 404 : (me == nullptr || !(me->admin || me->owner)) ? 403 : 0;
        if (refusal != 0) {
          // A refused call logs one entry for each member asked for, just as a successful one
          // does.
          for (const auto& j : members) {
            NetLogEntry e = logEntry(c.account, kind, group.str(), j.str());
            e.error = iqError(refusal).text;
            record(e);
          }
          return std::unexpected(iqError(refusal));
        }
        // me points into g->members, which the loop below changes, so the role is copied first and
        // me is not used again.
        bool iAmOwner = me->owner;
        const SimPhone* mePhone = world_.phone(c.phone);
        // Taken before the loop so that the clients of removed members still receive the leave
        // event.
        auto before = groupAudience(*g);
        GroupInfoChanged change;
        change.group = groupJid(*g);
        change.sender = addressed(*g, *mePhone);
        change.timestamp = clock_.now();
        std::vector<std::string> added;
        Answer answers;
        for (const auto& j : members) {
          SimPhone* p = phoneOf(j);
          // Looked up afresh for each entry, because earlier ones may have changed the list. A
          // phone named twice in an add gets 0 and then 409; in a remove, 0 and then 404.
          SimMember* m = p != nullptr ? findMember(*g, p->number) : nullptr;
          int code = 0;
          switch (action) {
            case ParticipantAction::Add:
              if (p == nullptr) {
                code = 404;
              } else if (m != nullptr) {
                code = 409;
              } else {
                g->members.push_back(SimMember{p->number, false, false});
                // Adding someone settles a waiting join request, which would otherwise still be
                // listed.
                std::erase_if(g->requests,
                              [&](const SimRequest& r) { return r.number == p->number; });
                change.join.push_back(addressed(*g, *p));
                added.push_back(p->number);
              }
              break;
            case ParticipantAction::Remove:
              if (m == nullptr) {
                // An unknown phone ends up here too, as m is null whenever p is.
                code = 404;
              } else if (m->owner && !iAmOwner) {
                // An owner can be removed by an owner but not by an ordinary admin. Demote keeps
                // the same rule.
                code = 406;
              } else {
                change.leave.push_back(addressed(*g, *p));
                std::erase_if(g->members,
                              [&](const SimMember& x) { return x.number == p->number; });
              }
              break;
            case ParticipantAction::Promote:
              if (m == nullptr) {
                code = 404;
              } else {
                // Promoting someone who is an admin already also counts as success and is
                // announced, unlike in setAdmin().
                m->admin = true;
                change.promote.push_back(addressed(*g, *p));
              }
              break;
            case ParticipantAction::Demote:
              if (m == nullptr) {
                code = 404;
              } else if (m->owner && !iAmOwner) {
                code = 406;
              } else {
                m->admin = false;
                change.demote.push_back(addressed(*g, *p));
              }
              break;
          }
          GroupParticipant answer;
          // A success is answered with the address the group uses for the phone; a failure returns
          // the JID as the client gave it.
          answer.jid = p != nullptr && code == 0 ? addressed(*g, *p) : j;
          // The phone number of a hidden phone is left out of the answer, while the LID below is
          // still given.
          if (p != nullptr && !p->hidden) answer.phoneNumber = pnJid(*p);
          if (p != nullptr) answer.lid = lidJid(*p);
          answer.error = code;
          answers.push_back(std::move(answer));
          NetLogEntry e = logEntry(c.account, kind, group.str(), j.str());
          e.code = code;
          record(e);
        }
        // The whole batch is saved and announced once. If each entry failed, there is nothing to
        // save or tell.
        bool changed = !change.join.empty() || !change.leave.empty() || !change.promote.empty() ||
                       !change.demote.empty();
        if (changed) {
          save();
          announceChange(*g, before, std::move(change), added);
        }
        return answers;
      });
}

Result<std::vector<JoinRequest>> WhatsAppService::joinRequests(ClientState& c, const Deadline& d,
                                                               const Jid& group) {
  using Answer = std::vector<JoinRequest>;
  return request<Answer>(c, d, "joinRequests", true, [&]() BW_REQUIRES(mu_) -> Result<Answer> {
    NetLogEntry e = logEntry(c.account, "join_requests", group.str());
    SimGroup* g = group.isGroup() ? world_.group(group.user) : nullptr;
    const SimMember* me = g != nullptr ? findMember(*g, c.phone) : nullptr;
    // The group must exist and the caller must be an admin or owner; an ordinary member is refused
    // with 403, like an outsider.
    int refusal = g == nullptr ? 404 : (me == nullptr || !(me->admin || me->owner)) ? 403 : 0;
    if (refusal != 0) {
      e.error = iqError(refusal).text;
      record(e);
      return std::unexpected(iqError(refusal));
    }
    record(e);
    Answer out;
    for (const auto& r : g->requests) {
      // A request whose number has no phone in the world cannot be given an address, so it is left
      // out.
      if (const SimPhone* p = world_.phone(r.number)) {
        out.push_back(JoinRequest{addressed(*g, *p), fromUnixMs(r.atMs)});
      }
    }
    return out;
  });
}

Result<std::vector<GroupParticipant>> WhatsAppService::updateJoinRequests(
    ClientState& c, const Deadline& d, const Jid& group, const std::vector<Jid>& requesters,
    JoinRequestAction action) {
  using Answer = std::vector<GroupParticipant>;
  // Works through the requesters like updateParticipants(): a caller without the right is refused
  // as a whole, and otherwise each requester gets a code of its own.
  return request<Answer>(
      c, d, "updateJoinRequests", true, [&]() BW_REQUIRES(mu_) -> Result<Answer> {
        bool approve = action == JoinRequestAction::Approve;
        std::string kind = approve ? "approve" : "reject";
        SimGroup* g = group.isGroup() ? world_.group(group.user) : nullptr;
        const SimMember* me = g != nullptr ? findMember(*g, c.phone) : nullptr;
        int refusal = g == nullptr ? 404 : (me == nullptr || !(me->admin || me->owner)) ? 403 : 0;
        if (refusal != 0) {
          for (const auto& j : requesters) {
            NetLogEntry e = logEntry(c.account, kind, group.str(), j.str());
            e.error = iqError(refusal).text;
            record(e);
          }
          return std::unexpected(iqError(refusal));
        }
        auto before = groupAudience(*g);
        GroupInfoChanged change;
        change.group = groupJid(*g);
        change.sender = addressed(*g, *world_.phone(c.phone));
        change.timestamp = clock_.now();
        std::vector<std::string> added;
        Answer answers;
        for (const auto& j : requesters) {
          SimPhone* p = phoneOf(j);
          // end() stands for both an unknown phone and a phone without a request, and either is
          // answered with 404.
          auto it = p == nullptr
                        ? g->requests.end()
                        : std::find_if(g->requests.begin(), g->requests.end(),
                                       [&](const SimRequest& r) { return r.number == p->number; });
          int code = 0;
          if (it == g->requests.end()) {
            code = 404;
          } else {
            // The request goes away whether it is approved or rejected, so a requester named twice
            // gets 0 and then 404.
            g->requests.erase(it);
            // Someone who became a member in the meantime is not added again. The answer is still
            // 0, but there is no join to announce.
            if (approve && findMember(*g, p->number) == nullptr) {
              g->members.push_back(SimMember{p->number, false, false});
              change.join.push_back(addressed(*g, *p));
              added.push_back(p->number);
            }
          }
          GroupParticipant answer;
          answer.jid = j;
          answer.error = code;
          answers.push_back(std::move(answer));
          NetLogEntry e = logEntry(c.account, kind, group.str(), j.str());
          e.code = code;
          record(e);
        }
        // One settled request is enough to save. Rejections change just the request list, so they
        // are saved without an event to the group.
        if (std::any_of(answers.begin(), answers.end(),
                        [](const auto& a) { return a.error == 0; })) {
          save();
          if (!change.join.empty()) announceChange(*g, before, std::move(change), added);
        }
        return answers;
      });
}

Result<void> WhatsAppService::setAnnounce(ClientState& c, const Deadline& d, const Jid& group,
                                          bool announce) {
  // An admin's client switches the announce mode here. The event names that client's phone as
  // sender, which setGroupAnnounce() leaves out.
  return request<void>(c, d, "setAnnounce", true, [&]() BW_REQUIRES(mu_) -> Result<void> {
    NetLogEntry e = logEntry(c.account, "announce", group.str());
    e.value = announce ? "on" : "off";
    SimGroup* g = group.isGroup() ? world_.group(group.user) : nullptr;
    const SimMember* me = g != nullptr ? findMember(*g, c.phone) : nullptr;
    int refusal = g == nullptr ? 404 : (me == nullptr || !(me->admin || me->owner)) ? 403 : 0;
    if (refusal != 0) {
      e.error = iqError(refusal).text;
      record(e);
      return std::unexpected(iqError(refusal));
    }
    record(e);
    // Repeating the current setting is logged and succeeds, but is neither saved nor announced.
    if (g->announce == announce) return {};
    g->announce = announce;
    save();
    GroupInfoChanged change;
    change.group = groupJid(*g);
    change.sender = addressed(*g, *world_.phone(c.phone));
    change.timestamp = clock_.now();
    change.announce = announce;
    announceChange(*g, {}, std::move(change), {});
    return {};
  });
}

Result<void> WhatsAppService::setTopic(ClientState& c, const Deadline& d, const Jid& group,
                                       const TopicChange& topic) {
  return request<void>(c, d, "setTopic", true, [&]() BW_REQUIRES(mu_) -> Result<void> {
    NetLogEntry e = logEntry(c.account, "description", group.str());
    e.text = topic.topic;
    SimGroup* g = group.isGroup() ? world_.group(group.user) : nullptr;
    const SimMember* me = g != nullptr ? findMember(*g, c.phone) : nullptr;
    // Any member may change the description unless the group is locked, when it takes an admin or
    // owner. Outsiders get 403 in both cases.
    int refusal = 0;
    if (g == nullptr) {
      refusal = 404;
    } else if (me == nullptr || (g->locked && !(me->admin || me->owner))) {
      refusal = 403;
    } else if (!topic.previousId.empty() && topic.previousId != g->topicId) {
      // previousId guards against overwriting a newer text. If two clients both read id A and the
      // first stores B, the second still sends A and gets 409. An empty previousId skips the test.
      refusal = 409;
    }
    if (refusal != 0) {
      e.error = iqError(refusal).text;
      record(e);
      return std::unexpected(iqError(refusal));
    }
    record(e);
    g->topic = topic.topic;
    // Each change needs a fresh id for that comparison to work: the client's own, or else a serial
    // written as 16 hex digits. An unchanged text gets one too and is announced again.
    g->topicId = topic.newId.empty() ? fmt::format("{:016X}", nextSerial()) : topic.newId;
    save();
    GroupInfoChanged change;
    change.group = groupJid(*g);
    change.sender = addressed(*g, *world_.phone(c.phone));
    change.timestamp = clock_.now();
    change.topic = topic.topic;
    announceChange(*g, {}, std::move(change), {});
    return {};
  });
}

}  // namespace bw::wa::sim
