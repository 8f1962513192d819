// The simulated network's control functions: the phones' side of the world.
#include <fmt/format.h>

#include "wa/sim/whatsapp_service.hpp"

namespace bw::wa::sim {

namespace {

// The size test comes first, so front() is not called on an empty view. Comparing with digitsOf()
// refuses a string that digitsOf() would alter, so callers must pass a bare number.
bool validNumber(std::string_view number) {
  return number.size() >= 6 && number.size() <= 15 && digitsOf(number) == number &&
         number.front() != '0';
}

// A kind not listed here falls through to PDF. post() calls this for media kinds alone, so in
// practice the last line serves "document".
std::string defaultMime(std::string_view kind) {
  if (kind == "image") return "image/jpeg";
  if (kind == "video") return "video/mp4";
  if (kind == "audio") return "audio/mpeg";
  if (kind == "voice") return "audio/ogg; codecs=opus";
  if (kind == "sticker") return "image/webp";
  return "application/pdf";
}

}  // namespace

// Every check runs before the phone is built, so a refused call leaves the world as it was and
// saves nothing.
Result<void> WhatsAppService::addPhone(const PhoneSpec& desc) {
  MutexLock g(mu_);
  if (!validNumber(desc.number)) {
    return failf("phone number {:?} must be 6 to 15 digits, not starting with 0", desc.number);
  }
  if (world_.phone(desc.number) != nullptr) return failf("phone {} exists already", desc.number);
  // An empty LID skips this test, since one is chosen further down. A given LID must be plain
  // digits and not yet belong to a phone.
  if (!desc.lid.empty() && (digitsOf(desc.lid) != desc.lid || world_.phoneByLid(desc.lid))) {
    return failf("LID {:?} is not a free number", desc.lid);
  }
  // Events name a hidden phone by its LID (see setPushName and deliverMessage), so without one it
  // would have no address.
  if (desc.hidden && desc.noLid) return fail("a hidden phone needs a LID");
  SimPhone p;
  p.number = desc.number;
  // A given LID wins even when noLid is set. Without one, noLid leaves the field empty and
  // otherwise newLid() supplies it.
  p.lid = !desc.lid.empty() ? desc.lid : desc.noLid ? std::string() : newLid();
  p.pushName = desc.pushName;
  p.businessName = desc.businessName;
  p.hidden = desc.hidden;
  p.account = desc.account;
  world_.phones.push_back(std::move(p));
  save();
  return {};
}

// Stores the name, then tells the logged-in clients that can know this phone: its own, and those
// whose phone shares at least one group with it.
Result<void> WhatsAppService::setPushName(std::string_view number, std::string_view name) {
  MutexLock g(mu_);
  SimPhone* p = world_.phone(number);
  if (p == nullptr) return failf("unknown phone {}", number);
  // Built before the assignment below, because the event carries the old name as well as the new
  // one.
  PushNameChanged change{p->hidden ? lidJid(*p) : pnJid(*p), p->pushName, std::string(name)};
  p->pushName = std::string(name);
  save();
  std::vector<std::shared_ptr<ClientState>> audience;
  for (const auto& c : clients_) {
    if (!c->loggedIn) continue;
    bool shares = c->phone == p->number;
    // The phone's own clients also keep the name in their store, which is updated before the event
    // goes out. A store failure is ignored and the event is still emitted.
    if (c->phone == p->number) (void)c->store->setOwnPushName(p->pushName);
    // The search ends at the first common group. For the phone's own clients it ends at once, as
    // shares is already true.
    for (auto& grp : world_.groups) {
      if (shares) break;
      shares = findMember(grp, c->phone) != nullptr && findMember(grp, p->number) != nullptr;
    }
    if (shares) emit(*c, change);
  }
  return {};
}

// Merges the given contacts into the owner's address book: new numbers are appended, known ones
// renamed, and contacts not mentioned stay. The owner's logged-in clients are then synced with
// just the numbers given.
Result<void> WhatsAppService::saveContacts(std::string_view owner,
                                           const std::vector<SimContact>& contacts) {
  MutexLock g(mu_);
  SimPhone* p = world_.phone(owner);
  if (p == nullptr) return failf("unknown phone {}", owner);
  // The whole list is checked before anything is stored, so one bad number leaves the address book
  // unchanged.
  for (const auto& c : contacts) {
    if (!validNumber(c.number)) return failf("phone number {:?} must be 6 to 15 digits", c.number);
  }
  std::map<std::string, std::size_t, std::less<>> index;
  for (std::size_t i = 0; i < p->contacts.size(); ++i) index[p->contacts[i].number] = i;
  std::vector<std::string> numbers;
  for (const auto& c : contacts) {
    // The size before the append is the new contact's position. With three contacts stored, a new
    // number is indexed at 3; if it occurs again in the same call, emplace finds 3 and the later
    // name overwrites the earlier.
    auto [it, added] = index.emplace(c.number, p->contacts.size());
    if (added) {
      p->contacts.push_back(c);
    } else {
      p->contacts[it->second].name = c.name;
    }
    numbers.push_back(c.number);
  }
  save();
  for (const auto& c : clients_) {
    if (c->loggedIn && c->phone == p->number) syncContacts(*c, *p, numbers);
  }
  return {};
}

// Creates the group with the creator as its sole owner and returns the new id. Creator and members
// must be existing phones, which is checked before the group is built.
Result<std::string> WhatsAppService::createGroup(const GroupSpec& desc) {
  MutexLock g(mu_);
  if (world_.phone(desc.creator) == nullptr) return failf("unknown phone {}", desc.creator);
  for (const auto& m : desc.members) {
    if (world_.phone(m.number) == nullptr) return failf("unknown phone {}", m.number);
  }
  SimGroup grp;
  // The modulo keeps the serial within 12 digits, so serial 42 gives 120363000000000042. As it can
  // wrap round, the loop draws further serials until the id is free.
  do {
    grp.id = fmt::format("120363{:012}", nextSerial() % 1000000000000ULL);
  } while (world_.group(grp.id) != nullptr);
  grp.subject = desc.subject;
  grp.topic = desc.topic;
  // A group without a description has an empty topicId. setTopic() compares a client's previousId
  // with this value.
  if (!desc.topic.empty()) grp.topicId = fmt::format("{:016X}", nextSerial());
  grp.creator = desc.creator;
  grp.createdMs = unixMs(clock_.now());
  grp.announce = desc.announce;
  grp.locked = desc.locked;
  grp.approval = desc.approval;
  grp.lidMode = desc.lidMode;
  // The creator goes in first, so that the duplicate check below skips a second mention of the
  // same number and the owner role is kept.
  grp.members.push_back(SimMember{desc.creator, true, true});
  for (const auto& m : desc.members) {
    if (findMember(grp, m.number) != nullptr) continue;
    // A member described as owner becomes an admin, because ownership stays with the creator.
    grp.members.push_back(SimMember{m.number, m.admin || m.owner, false});
  }
  world_.groups.push_back(std::move(grp));
  save();
  // grp has been moved from, so the events and the returned id are taken from the stored group.
  const SimGroup& created = world_.groups.back();
  for (const auto& m : created.members) joined(created, m.number);
  return created.id;
}

// Adds the phone directly, whether or not the group asks for approval. The group's clients see a
// join, while the new member's own clients get a JoinedGroup event.
Result<void> WhatsAppService::addMember(std::string_view group, std::string_view number,
                                        bool admin) {
  MutexLock g(mu_);
  SimGroup* grp = findGroup(group);
  if (grp == nullptr) return failf("unknown group {}", group);
  SimPhone* p = world_.phone(number);
  if (p == nullptr) return failf("unknown phone {}", number);
  if (findMember(*grp, number) != nullptr) return failf("{} is a member already", number);
  auto before = groupAudience(*grp);
  grp->members.push_back(SimMember{p->number, admin, false});
  // A pending request from this phone is now settled; left in place, joinRequests() would still
  // list someone who is a member.
  std::erase_if(grp->requests, [&](const SimRequest& r) { return r.number == p->number; });
  save();
  GroupInfoChanged change;
  change.group = groupJid(*grp);
  change.timestamp = clock_.now();
  change.join.push_back(addressed(*grp, *p));
  announceChange(*grp, before, std::move(change), {p->number});
  return {};
}

// Removes a member without a role check, so this can take out the owner too.
Result<void> WhatsAppService::removeMember(std::string_view group, std::string_view number) {
  MutexLock g(mu_);
  SimGroup* grp = findGroup(group);
  if (grp == nullptr) return failf("unknown group {}", group);
  SimPhone* p = world_.phone(number);
  if (p == nullptr || findMember(*grp, number) == nullptr) {
    return failf("{} is not a member of group {}", number, group);
  }
  // Must be taken before the erase: announceChange() adds the audience after the change by itself,
  // and the removed phone is no longer part of that.
  auto before = groupAudience(*grp);
  std::erase_if(grp->members, [&](const SimMember& m) { return m.number == number; });
  save();
  GroupInfoChanged change;
  change.group = groupJid(*grp);
  change.timestamp = clock_.now();
  change.leave.push_back(addressed(*grp, *p));
  announceChange(*grp, before, std::move(change), {});
  return {};
}

// Promotes or demotes a member but refuses to touch the owner. Setting the role a member already
// has succeeds without a save or an event.
Result<void> WhatsAppService::setAdmin(std::string_view group, std::string_view number,
                                       bool admin) {
  MutexLock g(mu_);
  SimGroup* grp = findGroup(group);
  if (grp == nullptr) return failf("unknown group {}", group);
  SimMember* m = findMember(*grp, number);
  if (m == nullptr) return failf("{} is not a member of group {}", number, group);
  if (m->owner) return failf("{} owns group {}", number, group);
  if (m->admin == admin) return {};
  m->admin = admin;
  save();
  GroupInfoChanged change;
  change.group = groupJid(*grp);
  change.timestamp = clock_.now();
  (admin ? change.promote : change.demote).push_back(addressed(*grp, *world_.phone(number)));
  // The membership is unchanged, so no earlier audience is needed; announceChange() works out the
  // current one itself.
  announceChange(*grp, {}, std::move(change), {});
  return {};
}

// The change comes from the world rather than from a client, so no role is checked and the event's
// sender is left unset, unlike in setAnnounce().
Result<void> WhatsAppService::setGroupAnnounce(std::string_view group, bool announce) {
  MutexLock g(mu_);
  SimGroup* grp = findGroup(group);
  if (grp == nullptr) return failf("unknown group {}", group);
  if (grp->announce == announce) return {};
  grp->announce = announce;
  save();
  GroupInfoChanged change;
  change.group = groupJid(*grp);
  change.timestamp = clock_.now();
  change.announce = announce;
  announceChange(*grp, {}, std::move(change), {});
  return {};
}

// Affects later calls of requestJoin(). Requests that are already waiting stay in the group when
// approval is switched off.
Result<void> WhatsAppService::setApproval(std::string_view group, bool approval) {
  MutexLock g(mu_);
  SimGroup* grp = findGroup(group);
  if (grp == nullptr) return failf("unknown group {}", group);
  if (grp->approval == approval) return {};
  grp->approval = approval;
  save();
  GroupInfoChanged change;
  change.group = groupJid(*grp);
  change.timestamp = clock_.now();
  change.joinApproval = approval;
  announceChange(*grp, {}, std::move(change), {});
  return {};
}

// With approval on, this just stores a request and emits nothing; an admin's client finds it
// through joinRequests(). With approval off, the phone becomes a member at once.
Result<void> WhatsAppService::requestJoin(std::string_view group, std::string_view number) {
  MutexLock g(mu_);
  SimGroup* grp = findGroup(group);
  if (grp == nullptr) return failf("unknown group {}", group);
  SimPhone* p = world_.phone(number);
  if (p == nullptr) return failf("unknown phone {}", number);
  if (findMember(*grp, number) != nullptr) return failf("{} is a member already", number);
  if (grp->approval) {
    for (const auto& r : grp->requests) {
      if (r.number == number) return failf("{} has asked to join already", number);
    }
    grp->requests.push_back(SimRequest{p->number, unixMs(clock_.now())});
    save();
    return {};
  }
  auto before = groupAudience(*grp);
  grp->members.push_back(SimMember{p->number, false, false});
  save();
  GroupInfoChanged change;
  change.group = groupJid(*grp);
  // The phone joined by its own act, so it is named as sender as well as in the join list.
  change.sender = addressed(*grp, *p);
  change.timestamp = clock_.now();
  change.join.push_back(addressed(*grp, *p));
  announceChange(*grp, before, std::move(change), {p->number});
  return {};
}

// Sends a message from a phone itself rather than from a linked client. It resolves the sender and
// chat, builds the content for the kind, applies the group's rules and then delivers. A failed
// check returns before anything is delivered.
Result<std::string> WhatsAppService::post(const Post& post) {
  MutexLock g(mu_);
  SimPhone* from = world_.phone(post.from);
  if (from == nullptr) return failf("unknown phone {}", post.from);
  SimGroup* grp = findGroup(post.chat);
  // A group match wins; otherwise the digits of the chat are looked up as a phone number.
  SimPhone* to = grp == nullptr ? world_.phone(digitsOf(post.chat)) : nullptr;
  if (grp == nullptr && to == nullptr) return failf("unknown chat {:?}", post.chat);
  const SimMember* member = grp != nullptr ? findMember(*grp, from->number) : nullptr;
  if (grp != nullptr && member == nullptr) {
    return failf("{} is not a member of group {}", post.from, grp->id);
  }
  bool admin = member != nullptr && (member->admin || member->owner);

  // A serial is drawn just when no id is given. Serial 255 would yield "3A" followed by 255 as 16
  // hex digits, ending in FF.
  std::string id = !post.id.empty() ? post.id : "3A" + fmt::format("{:016X}", nextSerial());
  Jid chat = grp != nullptr ? groupJid(*grp) : pnJid(*to);
  // Gives the address under which the chat knows a number: the group's own form in a group, the
  // phone number JID otherwise. A number with no phone still gets a JID, so it can be mentioned.
  auto jidOfNumber = [&](std::string_view number) BW_REQUIRES(mu_) {
    const SimPhone* p = world_.phone(number);
    if (p == nullptr) return makeJid(number, kUserServer);
    return grp != nullptr ? addressed(*grp, *p) : pnJid(*p);
  };
  ContextInfo context;
  context.forwarded = post.forwarded;
  context.forwardingScore = post.forwarded ? 1 : 0;
  for (const auto& m : post.mentions) context.mentioned.push_back(jidOfNumber(m));
  // Without targetFrom the target counts as the poster's own message, which also decides the edit
  // and revoke checks below.
  std::string targetFrom = post.targetFrom.empty() ? post.from : post.targetFrom;
  MessageKey target{chat, jidOfNumber(targetFrom), post.target, false};
  if (!post.target.empty()) {
    context.quotedId = post.target;
    context.quotedSender = target.sender;
  }
  bool needsTarget = post.kind == "reaction" || post.kind == "revoke" || post.kind == "edit";
  if (needsTarget && post.target.empty()) return failf("a {} needs a target message", post.kind);

  Content content;
  const std::string& k = post.kind;
  if (k == "text") {
    // TextContent is built from the text alone, so a forward mark, mention, quote or URL calls for
    // the extended form.
    if (post.forwarded || !post.mentions.empty() || !post.target.empty() || !post.url.empty()) {
      content = ExtendedTextContent{post.text, post.url, context};
    } else {
      content = TextContent{post.text};
    }
  } else if (k == "image" || k == "video" || k == "audio" || k == "voice" || k == "document" ||
             k == "sticker") {
    MediaContent m;
    // "audio" and "voice" share MediaKind::Audio, and voiceNote tells them apart.
    m.kind = k == "image"      ? MediaKind::Image
             : k == "video"    ? MediaKind::Video
             : k == "document" ? MediaKind::Document
             : k == "sticker"  ? MediaKind::Sticker
                               : MediaKind::Audio;
    m.voiceNote = k == "voice";
    if (k == "image" || k == "video" || k == "document") m.caption = post.text;
    m.mimeType = post.mimeType.empty() ? defaultMime(k) : post.mimeType;
    m.fileName = post.fileName;
    m.title = post.fileName;
    m.fileLength = post.size > 0 ? post.size : 1024;
    // No file stands behind posted media. Hashes and key are derived from the message id, so a
    // fixed id gives the same values each time, and nothing is entered in uploads_.
    m.fileSha256 = sha256(id);
    m.fileEncSha256 = sha256("enc/" + id);
    m.mediaKey = sha256("key/" + id);
    m.directPath = fmt::format("/v/t62.7118-24/{}.enc", hexUpper(m.fileEncSha256.substr(0, 16)));
    m.url = "https://mmg.whatsapp.net" + m.directPath;
    m.context = context;
    content = std::move(m);
  } else if (k == "contact") {
    content = ContactContent{
        ContactCard{post.text,
                    fmt::format("BEGIN:VCARD\nVERSION:3.0\nFN:{}\nEND:VCARD", post.text)},
        context};
  } else if (k == "contacts") {
    ContactListContent list;
    // Without text, three options give the name "3 contacts".
    list.displayName =
        post.text.empty() ? fmt::format("{} contacts", post.options.size()) : post.text;
    for (const auto& name : post.options) {
      list.cards.push_back(
          ContactCard{name, fmt::format("BEGIN:VCARD\nVERSION:3.0\nFN:{}\nEND:VCARD", name)});
    }
    list.context = context;
    content = std::move(list);
  } else if (k == "location" || k == "live_location") {
    LocationContent loc;
    loc.latitude = post.latitude;
    loc.longitude = post.longitude;
    loc.live = k == "live_location";
    (loc.live ? loc.caption : loc.name) = post.text;
    loc.context = context;
    content = std::move(loc);
  } else if (k == "poll") {
    content = PollContent{post.text, post.options, 1};
  } else if (k == "reaction") {
    content = ReactionContent{target, post.text};
  } else if (k == "revoke" || k == "edit") {
    // Edits are limited to the sender's own messages; revoking another's needs an admin. In a
    // private chat admin is false, so there a phone can revoke just its own.
    bool own = targetFrom == post.from;
    if (k == "edit" && !own) return fail("only the sender can edit a message");
    if (k == "revoke" && !own && !admin) return fail("only admins can delete others' messages");
    content = ProtocolContent{k == "revoke" ? ProtocolKind::Revoke : ProtocolKind::Edit, target,
                              k == "edit" ? post.text : std::string()};
  } else if (k == "other") {
    content = OtherContent{post.text.empty() ? std::string("unknown") : post.text};
  } else {
    return failf("unknown message kind {:?}", k);
  }
  // Reactions, revokes and edits pass in an announce group even for ordinary members.
  // sendMessage() is stricter and exempts revokes alone.
  bool control = k == "reaction" || k == "revoke" || k == "edit";
  if (grp != nullptr && grp->announce && !admin && !control) {
    return fail("only admins can send messages to this group");
  }

  if (grp != nullptr) {
    // Device 0 stands for the phone itself. No client is excepted, so the poster's own linked
    // clients receive the message too, marked fromMe.
    deliverMessage(grp, *from, 0, nullptr, groupAudience(*grp), content, id, nullptr);
  } else {
    deliverMessage(nullptr, *from, 0, to, phoneAudience(from->number, to->number), content, id,
                   nullptr);
  }
  return id;
}

// ---- Watching.

std::vector<NetLogEntry> WhatsAppService::netLog(std::uint64_t afterSeq) const {
  MutexLock g(mu_);
  std::vector<NetLogEntry> out;
  for (const auto& e : logEntries_) {
    // The bound is exclusive: passing the last seq already seen yields just the newer entries.
    if (e.seq > afterSeq) out.push_back(e);
  }
  return out;
}

// Returns a full copy made under the lock, so the caller can read it freely but will not see later
// changes.
SimWorld WhatsAppService::world() const {
  MutexLock g(mu_);
  return world_;
}

std::optional<SimGroup> WhatsAppService::group(std::string_view id) const {
  MutexLock g(mu_);
  if (const SimGroup* grp = world_.group(groupIdOf(id))) return *grp;
  return std::nullopt;
}

std::optional<std::string> WhatsAppService::groupId(std::string_view id) const {
  MutexLock g(mu_);
  if (const SimGroup* grp = world_.group(groupIdOf(id))) return grp->id;
  return std::nullopt;
}

std::optional<SimPhone> WhatsAppService::phone(std::string_view number) const {
  MutexLock g(mu_);
  if (const SimPhone* p = world_.phone(number)) return *p;
  return std::nullopt;
}

// Returns the bytes as they were before encryptMedia(). An upload that upload() has since dropped
// to stay within its limit gives nullopt.
std::optional<std::string> WhatsAppService::uploadedBytes(std::string_view directPath) const {
  MutexLock g(mu_);
  auto it = uploads_.find(directPath);
  if (it == uploads_.end()) return std::nullopt;
  return it->second.plain;
}

}  // namespace bw::wa::sim
