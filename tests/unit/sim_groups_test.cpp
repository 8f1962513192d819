// The simulated network's groups and messages: what the program sees, what it
// may do, and what the network log records.
#include <openssl/evp.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "wa/errors.hpp"

#include "support/sim_fixture.hpp"

namespace bw::test {
namespace {

using namespace std::chrono_literals;
using wa::Jid;
using wa::makeJid;

// SetUp ties kMe and kOther to the accounts a1 and a2. The other numbers have no account, so tests
// act for them through net. kStranger has a phone but starts in neither group, which makes it the
// candidate for join requests and for "not a member" refusals.
constexpr const char* kMe = "8613800000001";
constexpr const char* kOther = "8613800000002";
constexpr const char* kOwner = "8613900000000";
constexpr const char* kMember = "8613700000001";
constexpr const char* kHidden = "8613700000002";  // known to others only by LID
constexpr const char* kStranger = "8613700000003";

Jid pn(const char* number) { return makeJid(number, wa::kUserServer); }

// Returns the 32 raw digest bytes, not hex, because that is the form upload.fileSha256 is compared
// in. The buffer has room for the largest digest, so the length must come from len.
std::string sha256(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), len);
}

// kMe (account a1) is an admin of `group` and a plain member of `lidGroup`,
// which lists members by LID.
class SimGroupsTest : public SimFixture {
 protected:
  // Phones come first because the groups name them, and linking comes last so that a1 starts with
  // both groups in place. The creator is a member without being listed: `group` has four listed
  // members plus kOwner, five in all. desc is reused, so `lidGroup` keeps kOwner as creator and
  // has four.
  void SetUp() override {
    phone(kMe, "我", false, "a1");
    phone(kOther, "二号", false, "a2");
    phone(kOwner, "群主");
    phone(kMember, "张三");
    phone(kHidden, "李四", true);
    phone(kStranger, "王五");
    wa::sim::GroupSpec desc;
    desc.subject = "测试群";
    desc.creator = kOwner;
    desc.members = {{kMe, true}, {kOther, false}, {kMember, false}, {kHidden, false}};
    group = net->createGroup(desc).value();
    desc.subject = "LID群";
    desc.lidMode = true;
    desc.members = {{kMe, false}, {kMember, false}, {kHidden, false}};
    lidGroup = net->createGroup(desc).value();
    me = linked("a1", kMe);
  }

  Jid gjid() const { return makeJid(group, wa::kGroupServer); }
  Jid ljid() const { return makeJid(lidGroup, wa::kGroupServer); }
  // SetUp passes no LID when it adds a phone, so tests ask the network for it. The number must
  // already have a phone there, since the result of the lookup is used unchecked.
  Jid lidOf(const char* number) const { return makeJid(net->phone(number)->lid, wa::kLidServer); }
  // Needs at least one entry in the log, and must be called right after the action under test: a
  // later logged call takes over the last place.
  wa::sim::NetLogEntry lastLog() const { return net->netLog().back(); }

  std::string group;
  std::string lidGroup;
  SimAccount me;
};

// Compares whole identities, so the caller must use the form the group lists: the phone number in
// `group`, the LID in `lidGroup`, and the LID for the hidden member in both. The pointer leads
// into info.participants and is valid only while info lives unchanged. Null means not listed.
const wa::GroupParticipant* member(const wa::GroupInfo& info, const Jid& jid) {
  for (const auto& p : info.participants) {
    if (p.jid == jid) return &p;
  }
  return nullptr;
}

TEST_F(SimGroupsTest, GroupsListTheirMembersByTheirIdentities) {
  auto groups = me.client->joinedGroups(deadline(30s)).value();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].name, "测试群");
  EXPECT_EQ(groups[1].name, "LID群");

  auto info = me.client->groupInfo(deadline(), gjid()).value();
  EXPECT_EQ(info.jid, gjid());
  EXPECT_EQ(info.participants.size(), 5u);
  EXPECT_EQ(info.owner, pn(kOwner));
  const auto* owner = member(info, pn(kOwner));
  ASSERT_NE(owner, nullptr);
  EXPECT_TRUE(owner->isSuperAdmin);
  EXPECT_TRUE(owner->isAdmin);
  EXPECT_TRUE(member(info, pn(kMe))->isAdmin);
  EXPECT_FALSE(member(info, pn(kMe))->isSuperAdmin);
  const auto* plain = member(info, pn(kMember));
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->phoneNumber, pn(kMember));
  EXPECT_EQ(plain->lid, lidOf(kMember));
  // `group` lists members by number, yet the hidden one appears under a LID with an empty
  // phoneNumber. Code that reads participants cannot count on a number being there.
  const auto* hidden = member(info, lidOf(kHidden));
  ASSERT_NE(hidden, nullptr);
  EXPECT_TRUE(hidden->phoneNumber.empty());

  auto lidInfo = me.client->groupInfo(deadline(), ljid()).value();
  EXPECT_TRUE(lidInfo.isLidAddressed);
  ASSERT_NE(member(lidInfo, lidOf(kMember)), nullptr);
  EXPECT_EQ(member(lidInfo, lidOf(kMember))->phoneNumber, pn(kMember));
  ASSERT_NE(member(lidInfo, lidOf(kMe)), nullptr);
  EXPECT_FALSE(member(lidInfo, lidOf(kMe))->isAdmin);

  // What the group lists teaches the store which LID is which phone, except
  // for the hidden member.
  EXPECT_EQ(me.store->phoneForLid(deadline(3s), lidOf(kMember)).value(), pn(kMember));
  EXPECT_TRUE(me.store->phoneForLid(deadline(3s), lidOf(kHidden)).value().empty());

  // Three client calls left the last three entries: joined_groups, then group_info for `group`,
  // then group_info for `lidGroup`. The store lookups in between add none, so size() - 3 is the
  // first of them.
  auto log = net->netLog();
  EXPECT_EQ(log[log.size() - 3].kind, "joined_groups");
  EXPECT_EQ(log.back().kind, "group_info");
  EXPECT_EQ(log.back().chat, ljid().str());
}

// a2 must be linked before the first send so that its event queue receives every message checked
// here. Each send is checked on two sides: the network log, and what the other account's handler
// gets.
TEST_F(SimGroupsTest, SendsAreRecordedAndDeliveredToOtherAccounts) {
  auto other = linked("a2", kOther);
  auto sent = me.client->sendMessage(deadline(), gjid(), wa::TextContent{"hello"}).value();
  EXPECT_FALSE(sent.id.empty());
  auto entry = lastLog();
  EXPECT_EQ(entry.kind, "message");
  EXPECT_EQ(entry.account, "a1");
  EXPECT_EQ(entry.chat, gjid().str());
  EXPECT_EQ(entry.media, "text");
  EXPECT_EQ(entry.text, "hello");
  EXPECT_EQ(entry.messageId, sent.id);
  EXPECT_EQ(entry.atMs,
            std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch())
                .count());

  auto got = other.events->next<wa::IncomingMessage>();
  EXPECT_EQ(got.info.chat, gjid());
  EXPECT_TRUE(got.info.isGroup);
  EXPECT_FALSE(got.info.fromMe);
  EXPECT_EQ(got.info.sender.user, kMe);
  // The message comes from a linked device, so the sender carries device number 1 beside the user.
  // That is why the user part is compared by itself and not against pn(kMe).
  EXPECT_EQ(got.info.sender.device, 1);
  EXPECT_EQ(got.info.senderAlt, lidOf(kMe));
  EXPECT_EQ(got.info.id, sent.id);
  EXPECT_EQ(got.info.pushName, "我");
  EXPECT_EQ(std::get<wa::TextContent>(got.content).text, "hello");

  // The @number in the text is not what the log reports as a mention: the list in context is, and
  // it is logged as full JID strings.
  wa::ExtendedTextContent mention{"hi @8613700000001", "", {}};
  mention.context.mentioned = {pn(kMember)};
  ASSERT_TRUE(me.client->sendMessage(deadline(), gjid(), mention).has_value());
  EXPECT_EQ(lastLog().mentions, std::vector<std::string>{"8613700000001@s.whatsapp.net"});

  ASSERT_TRUE(me.client
                  ->sendChatPresence(deadline(), gjid(), wa::ChatPresence::Composing,
                                     wa::PresenceMedia::Text)
                  .has_value());
  EXPECT_EQ(lastLog().kind, "presence");
  EXPECT_EQ(lastLog().value, "composing");

  // The upload describes both forms of the file. fileSha256 and fileLength belong to the plain
  // bytes, here the 3 bytes of "abc", while fileEncSha256 is a different hash. directPath is the
  // key under which the network finds the content again.
  writeText(dir / "photo.jpg", "abc");
  auto upload = me.client->upload(deadline(60s), dir / "photo.jpg", wa::MediaKind::Image).value();
  EXPECT_EQ(upload.fileSha256, sha256("abc"));
  EXPECT_EQ(upload.fileLength, 3u);
  EXPECT_EQ(upload.fileEncSha256.size(), 32u);
  EXPECT_NE(upload.fileEncSha256, upload.fileSha256);
  EXPECT_EQ(upload.mediaKey.size(), 32u);
  EXPECT_TRUE(upload.url.ends_with(upload.directPath));
  EXPECT_EQ(net->uploadedBytes(upload.directPath), "abc");
  EXPECT_EQ(lastLog().kind, "upload");
  EXPECT_EQ(lastLog().size, 3u);

  auto image = wa::mediaFromUpload(wa::MediaKind::Image, upload);
  image.mimeType = "image/jpeg";
  image.caption = "Look";
  image.context.mentioned = {pn(kMember)};
  ASSERT_TRUE(me.client->sendMessage(deadline(), gjid(), image).has_value());
  entry = lastLog();
  EXPECT_EQ(entry.media, "image");
  EXPECT_EQ(entry.mime, "image/jpeg");
  EXPECT_EQ(entry.size, 3u);
  EXPECT_EQ(entry.caption, "Look");
  EXPECT_EQ(entry.mentions.size(), 1u);

  writeText(dir / "report.pdf", "%PDF-1.4");
  auto docUpload =
      me.client->upload(deadline(60s), dir / "report.pdf", wa::MediaKind::Document).value();
  auto doc = wa::mediaFromUpload(wa::MediaKind::Document, docUpload);
  doc.mimeType = "application/pdf";
  doc.fileName = doc.title = "report.pdf";
  ASSERT_TRUE(me.client->sendMessage(deadline(), gjid(), doc).has_value());
  EXPECT_EQ(lastLog().fileName, "report.pdf");
  EXPECT_EQ(lastLog().media, "document");

  auto asVideo = image;
  asVideo.kind = wa::MediaKind::Video;  // uploaded as an image
  EXPECT_FALSE(me.client->sendMessage(deadline(), gjid(), asVideo).has_value());

  // The send is checked against what was really uploaded: a path that names no upload is refused
  // with 400. The refusal is logged too, with the same text the caller gets.
  auto forged = image;
  forged.directPath = "/v/t62.7118-24/nothing.enc";
  auto refused = me.client->sendMessage(deadline(), gjid(), forged);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().text.find("400"), std::string::npos);
  EXPECT_EQ(lastLog().error, refused.error().text);

  // The first text was taken earlier, so the mention is next in a2's queue and the picture comes
  // after it. Without this read the caption check below would get the mention, which holds no
  // MediaContent.
  other.events->next<wa::IncomingMessage>();  // the mention
  auto pictured = other.events->next<wa::IncomingMessage>();
  EXPECT_EQ(std::get<wa::MediaContent>(pictured.content).caption, "Look");

  ASSERT_TRUE(me.client->sendMessage(deadline(), pn(kMember), wa::TextContent{"私信"}).has_value());
  EXPECT_EQ(lastLog().chat, pn(kMember).str());
  auto nobody = me.client->sendMessage(deadline(), pn("8613122223333"), wa::TextContent{"?"});
  ASSERT_FALSE(nobody.has_value());
  EXPECT_NE(nobody.error().text.find("404"), std::string::npos);
}

TEST_F(SimGroupsTest, RefusalsReadLikeWhatsApps) {
  auto unknown = makeJid("120363000000000099", wa::kGroupServer);
  auto sendText = [&](const Jid& chat) {
    return me.client->sendMessage(deadline(), chat, wa::TextContent{"x"});
  };
  struct Case {
    const char* name;
    std::function<Result<void>()> op;
    const char* fragment;
  };
  // The client calls return different result types. This turns each into a Result<void> that keeps
  // only the error, so that all of them fit the one op signature in the table.
  auto ok = [](auto r) -> Result<void> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  // The chat decides the expected code. kMe is a plain member of `lidGroup`, so the admin actions
  // there answer 403, while `unknown` is a well-formed group id that the network does not have, so
  // the same kinds of call answer 404.
  const Case cases[] = {
      {"remove as a plain member",
       [&] {
         return ok(me.client->updateParticipants(deadline(), ljid(), {pn(kMember)},
                                                 wa::ParticipantAction::Remove));
       },
       "info query returned status 403: not-authorized"},
      {"list requests as a plain member",
       [&] { return ok(me.client->joinRequests(deadline(), ljid())); }, "403"},
      {"answer requests as a plain member",
       [&] {
         return ok(me.client->updateJoinRequests(deadline(), ljid(), {pn(kStranger)},
                                                 wa::JoinRequestAction::Approve));
       },
       "403"},
      {"admins-only switch as a plain member",
       [&] { return me.client->setAnnounce(deadline(), ljid(), true); }, "403"},
      {"description of a locked group as a plain member",
       [&] {
         return me.client->setTopic(deadline(), ljid(), {"", "", "x"});
       },
       "403"},
      {"info of an unknown group", [&] { return ok(me.client->groupInfo(deadline(), unknown)); },
       "info query returned status 404: item-not-found"},
      {"send to an unknown group", [&] { return ok(sendText(unknown)); }, "404: item-not-found"},
      {"remove in an unknown group",
       [&] {
         return ok(me.client->updateParticipants(deadline(), unknown, {pn(kMember)},
                                                 wa::ParticipantAction::Remove));
       },
       "404"},
      {"revoke another's message as a plain member",
       [&] {
         return ok(me.client->sendMessage(deadline(), ljid(),
                                          wa::buildRevoke(ljid(), lidOf(kMember), "3A01", false)));
       },
       "403"},
  };
  for (const auto& c : cases) {
    auto r = c.op();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().text.find(c.fragment), std::string::npos)
        << c.name << ": " << r.error().text;
    // The seam's code says the same as the text.
    bool forbidden = std::string_view(c.fragment).find("403") != std::string_view::npos;
    EXPECT_EQ(wa::errorCode(r.error()),
              forbidden ? wa::ErrorCode::Forbidden : wa::ErrorCode::NotFound)
        << c.name;
  }
  EXPECT_TRUE(
      me.client->sendMessage(deadline(), ljid(), wa::buildRevoke(ljid(), pn(kMe), "3EB0AA", true))
          .has_value());  // one's own message

  // Admins-only: refused for a plain member, fine for an admin.
  ASSERT_TRUE(net->setAnnounce(lidGroup, true).has_value());
  auto quiet = sendText(ljid());
  ASSERT_FALSE(quiet.has_value());
  EXPECT_NE(quiet.error().text.find("403"), std::string::npos);
  // The same switch that silenced kMe in `lidGroup` changes nothing for it here, because it is an
  // admin of `group`.
  ASSERT_TRUE(net->setAnnounce(group, true).has_value());
  EXPECT_TRUE(sendText(gjid()).has_value());

  // After being removed from the group: refused, and told so by an event.
  ASSERT_TRUE(net->removeMember(group, kMe).has_value());
  wa::GroupInfoChanged change;
  // Changes from before the removal may still be queued, such as the admins-only switch, and those
  // carry an empty leave list. The loop discards them until the one that reports a departure
  // arrives.
  do {
    change = me.events->next<wa::GroupInfoChanged>();
  } while (change.leave.empty());
  EXPECT_EQ(change.group, gjid());
  EXPECT_EQ(change.leave, std::vector<Jid>{pn(kMe)});
  auto left = sendText(gjid());
  ASSERT_FALSE(left.has_value());
  EXPECT_NE(left.error().text.find("403"), std::string::npos);
  EXPECT_FALSE(me.client->groupInfo(deadline(), gjid()).has_value());
}

// One call can succeed for some members and fail for others, so the outcome must be read per
// answer, in the order asked. kMember and the hidden member leave (0), kStranger is not in the
// group (404), the creator cannot be removed (406), and the last number has no phone (404). Five
// members minus two leaves three.
TEST_F(SimGroupsTest, RemovalAnswersPerMember) {
  auto other = linked("a2", kOther);
  auto answers = me.client
                     ->updateParticipants(deadline(15s), gjid(),
                                          {pn(kMember), pn(kStranger), pn(kOwner),
                                           pn("8613122223333"), lidOf(kHidden)},
                                          wa::ParticipantAction::Remove)
                     .value();
  ASSERT_EQ(answers.size(), 5u);
  std::vector<int> codes;
  for (const auto& a : answers) codes.push_back(a.error);
  EXPECT_EQ(codes, (std::vector<int>{0, 404, 406, 404, 0}));
  EXPECT_EQ(answers[0].jid, pn(kMember));
  EXPECT_EQ(answers[4].jid, lidOf(kHidden));

  auto g = net->group(group).value();
  EXPECT_EQ(g.members.size(), 3u);  // owner, me, other
  auto log = net->netLog();
  ASSERT_GE(log.size(), 5u);
  // The request was logged as one entry per target, in the order asked, refusals included. The
  // size check before the loop keeps the unsigned size() - 5 from wrapping round.
  for (std::size_t i = 0; i < 5; ++i) {
    const auto& e = log[log.size() - 5 + i];
    EXPECT_EQ(e.kind, "remove");
    EXPECT_EQ(e.code, codes[i]);
    EXPECT_EQ(e.target, i == 4 ? lidOf(kHidden).str() : answers[i].jid.str());
  }

  // Both departures arrive in a single event that leaves out the three refused targets. The
  // account that did the removing is told as well, so its own actions come back to it as events.
  auto change = other.events->next<wa::GroupInfoChanged>();
  EXPECT_EQ(change.leave, (std::vector<Jid>{pn(kMember), lidOf(kHidden)}));
  EXPECT_EQ(change.sender, pn(kMe));
  EXPECT_EQ(me.events->next<wa::GroupInfoChanged>().leave.size(), 2u);

  auto promoted =
      me.client
          ->updateParticipants(deadline(), gjid(), {pn(kOther)}, wa::ParticipantAction::Promote)
          .value();
  EXPECT_EQ(promoted.at(0).error, 0);
  EXPECT_TRUE(wa::sim::findMember(*net->group(group), kOther)->admin);
  EXPECT_EQ(other.events->next<wa::GroupInfoChanged>().promote, std::vector<Jid>{pn(kOther)});
}

// Approval has to be switched on first so that a join request waits for an admin. The two requests
// then take the two ways out: one is approved and becomes a member, the other is rejected and does
// not.
TEST_F(SimGroupsTest, JoinRequestsAreListedApprovedAndRejected) {
  ASSERT_TRUE(net->setApproval(group, true).has_value());
  ASSERT_TRUE(net->requestJoin(group, kStranger).has_value());
  // The test clock moves only when told to, so the first request is exactly one minute older than
  // the second. That lets requestedAt be compared for equality.
  clock.advance(1min);
  phone("8613700000009", "隐身", true);
  ASSERT_TRUE(net->requestJoin(group, "8613700000009").has_value());
  EXPECT_FALSE(net->requestJoin(group, kStranger).has_value());  // asked already

  auto requests = me.client->joinRequests(deadline(20s), gjid()).value();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].jid, pn(kStranger));
  EXPECT_EQ(requests[0].requestedAt, clock.now() - 1min);
  Jid hidden = lidOf("8613700000009");
  // A hidden applicant is listed by LID. The answer must use that same identity, which is why
  // `hidden` is kept for the calls below.
  EXPECT_EQ(requests[1].jid, hidden);
  EXPECT_EQ(lastLog().kind, "join_requests");

  auto approved = me.client
                      ->updateJoinRequests(deadline(15s), gjid(), {pn(kStranger)},
                                           wa::JoinRequestAction::Approve)
                      .value();
  EXPECT_EQ(approved.at(0).error, 0);
  EXPECT_NE(wa::sim::findMember(*net->group(group), kStranger), nullptr);
  // Switching approval on is also a change to the group, so events without a join may be queued
  // ahead of the one wanted.
  wa::GroupInfoChanged change;
  do {
    change = me.events->next<wa::GroupInfoChanged>();
  } while (change.join.empty());
  EXPECT_EQ(change.join, std::vector<Jid>{pn(kStranger)});
  EXPECT_EQ(lastLog().kind, "approve");
  EXPECT_EQ(lastLog().target, pn(kStranger).str());

  auto rejected =
      me.client->updateJoinRequests(deadline(15s), gjid(), {hidden}, wa::JoinRequestAction::Reject)
          .value();
  EXPECT_EQ(rejected.at(0).error, 0);
  EXPECT_EQ(lastLog().kind, "reject");
  auto g = net->group(group).value();
  EXPECT_TRUE(g.requests.empty());
  EXPECT_EQ(wa::sim::findMember(g, "8613700000009"), nullptr);

  // The request is already gone after the rejection. The call as a whole still succeeds and the
  // 404 stands only in the answer for this person, so checking has_value() alone would miss it.
  auto gone =
      me.client->updateJoinRequests(deadline(15s), gjid(), {hidden}, wa::JoinRequestAction::Approve)
          .value();
  EXPECT_EQ(gone.at(0).error, 404);
  EXPECT_EQ(lastLog().code, 404);
}

TEST_F(SimGroupsTest, AnnounceAndDescriptionChangesReachTheGroup) {
  auto other = linked("a2", kOther);
  ASSERT_TRUE(me.client->setAnnounce(deadline(15s), gjid(), true).has_value());
  EXPECT_TRUE(net->group(group)->announce);
  EXPECT_EQ(lastLog().kind, "announce");
  EXPECT_EQ(lastLog().value, "on");
  // Taking this event off the queue matters for the description check below, which reads the next
  // GroupInfoChanged and expects it to carry the topic.
  EXPECT_EQ(other.events->next<wa::GroupInfoChanged>().announce, true);

  ASSERT_TRUE(me.client->setTopic(deadline(15s), gjid(), {"", "", "新描述"}).has_value());
  auto g = net->group(group).value();
  EXPECT_EQ(g.topic, "新描述");
  EXPECT_FALSE(g.topicId.empty());
  EXPECT_EQ(lastLog().kind, "description");
  EXPECT_EQ(lastLog().text, "新描述");
  EXPECT_EQ(other.events->next<wa::GroupInfoChanged>().topic, "新描述");
  EXPECT_EQ(me.client->groupInfo(deadline(), gjid())->topic, "新描述");

  // With "OLD" in its first field the change is refused with 409, a conflict, while the same field
  // left empty let the earlier change through.
  auto stale = me.client->setTopic(deadline(15s), gjid(), {"OLD", "", "x"});
  ASSERT_FALSE(stale.has_value());
  EXPECT_NE(stale.error().text.find("409"), std::string::npos);
}

TEST_F(SimGroupsTest, IncomingMessagesCarryEveryKindOfContent) {
  // Most kinds map to content of the same name. A forwarded text does not: plain TextContent has
  // no context to hold the mark, so it arrives as extended_text. "other" arrives as unknown.
  struct Case {
    const char* kind;
    bool forwarded;
    const char* expected;  // contentKindName
  } cases[] = {
      {"text", false, "text"},         {"text", true, "extended_text"},
      {"image", true, "image"},        {"video", false, "video"},
      {"document", false, "document"}, {"audio", false, "audio"},
      {"voice", false, "voice"},       {"sticker", false, "sticker"},
      {"contact", false, "contact"},   {"contacts", false, "contacts"},
      {"location", false, "location"}, {"live_location", false, "live_location"},
      {"poll", false, "poll"},         {"reaction", false, "reaction"},
      {"revoke", false, "revoke"},     {"edit", false, "edit"},
      {"other", false, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    wa::sim::Post post;
    post.chat = group;
    post.from = kMember;
    post.kind = c.kind;
    std::string_view kind = c.kind;
    post.text = kind == "other" ? "" : "hi";
    post.forwarded = c.forwarded;
    post.options = {"a", "b"};
    // These three kinds act on an earlier message, so the post has to name one. The others leave
    // target empty.
    if (kind == "reaction" || kind == "revoke" || kind == "edit") post.target = "3A00";
    auto id = net->post(post);
    ASSERT_TRUE(id.has_value()) << id.error().text;
    auto got = me.events->next<wa::IncomingMessage>();
    EXPECT_EQ(got.info.id, *id);
    EXPECT_EQ(wa::contentKindName(got.content), c.expected);
  }

  wa::sim::Post post;
  post.chat = group;
  post.from = kMember;
  post.kind = "image";
  post.text = "看图";
  post.forwarded = true;
  ASSERT_TRUE(net->post(post).has_value());
  auto image = me.events->next<wa::IncomingMessage>();
  const auto& media = std::get<wa::MediaContent>(image.content);
  EXPECT_EQ(media.caption, "看图");
  EXPECT_TRUE(media.context.forwarded);
  EXPECT_EQ(image.info.sender, pn(kMember));
  EXPECT_EQ(image.info.senderAlt, lidOf(kMember));
  EXPECT_EQ(image.info.pushName, "张三");

  // Resetting post clears the kind, forwarded mark and caption of the picture above, which would
  // otherwise carry over. The mention again makes this an ExtendedTextContent, although no kind is
  // set.
  post = {};
  post.chat = group;
  post.from = kHidden;
  post.text = "@8613700000001 你好";
  post.mentions = {kMember};
  ASSERT_TRUE(net->post(post).has_value());
  auto fromHidden = me.events->next<wa::IncomingMessage>();
  EXPECT_EQ(fromHidden.info.sender, lidOf(kHidden));
  EXPECT_TRUE(fromHidden.info.senderAlt.empty());
  EXPECT_EQ(std::get<wa::ExtendedTextContent>(fromHidden.content).context.mentioned,
            std::vector<Jid>{pn(kMember)});

  post = {};
  post.chat = lidGroup;
  post.from = kMember;
  post.text = "lid";
  ASSERT_TRUE(net->post(post).has_value());
  auto inLidGroup = me.events->next<wa::IncomingMessage>();
  // The same member as in the picture above, with the two identities swapped: in `group` the
  // sender is the number and senderAlt the LID, here it is the reverse. Code that looks for a
  // person has to check both fields.
  EXPECT_EQ(inLidGroup.info.sender, lidOf(kMember));
  EXPECT_EQ(inLidGroup.info.senderAlt, pn(kMember));
  // The store learnt the sender's push name and LID before the handler ran.
  EXPECT_EQ(me.store->phoneForLid(deadline(3s), lidOf(kMember)).value(), pn(kMember));
  auto contact = me.store->contact(deadline(2s), pn(kMember)).value();
  EXPECT_TRUE(contact.found);
  EXPECT_EQ(contact.pushName, "张三");

  post = {};
  post.chat = group;
  post.from = kMe;  // the account's own phone
  post.text = "from my phone";
  ASSERT_TRUE(net->post(post).has_value());
  EXPECT_TRUE(me.events->next<wa::IncomingMessage>().info.fromMe);

  // The post is addressed to kMe, but the account sees the chat under kMember's JID: a private
  // chat is named after the other side.
  post = {};
  post.chat = kMe;
  post.from = kMember;
  post.text = "private";
  ASSERT_TRUE(net->post(post).has_value());
  auto dm = me.events->next<wa::IncomingMessage>();
  EXPECT_FALSE(dm.info.isGroup);
  EXPECT_EQ(dm.info.chat, pn(kMember));

  // Only `from` changes between these three posts, so each result depends on who is sending:
  // kStranger is no member, kMember is barred once the group is admins-only, and kOwner may still
  // post.
  post = {};
  post.chat = group;
  post.from = kStranger;
  post.text = "not a member";
  EXPECT_FALSE(net->post(post).has_value());
  ASSERT_TRUE(net->setAnnounce(group, true).has_value());
  post.from = kMember;
  EXPECT_FALSE(net->post(post).has_value());  // admins only
  post.from = kOwner;
  EXPECT_TRUE(net->post(post).has_value());
}

TEST_F(SimGroupsTest, ContactsComeFromThePhonesAddressBook) {
  ASSERT_TRUE(net->saveContact(kMe, kMember, "张三 同事").has_value());
  auto contact = me.store->contact(deadline(2s), pn(kMember)).value();
  EXPECT_TRUE(contact.found);
  EXPECT_EQ(contact.fullName, "张三 同事");
  // firstName is the part of the saved name before the space, so "张三 同事" gives "张三". pushName is
  // the name the person chose, and matches here only because the two happen to be equal.
  EXPECT_EQ(contact.firstName, "张三");
  EXPECT_EQ(contact.pushName, "张三");
  EXPECT_FALSE(me.store->contact(deadline(2s), pn(kStranger)).value().found);

  // A saved contact reveals a hidden member's number.
  ASSERT_TRUE(net->saveContact(kMe, kHidden, "李四").has_value());
  EXPECT_EQ(me.store->phoneForLid(deadline(3s), lidOf(kHidden)).value(), pn(kHidden));
  EXPECT_EQ(me.store->lidForPhone(deadline(3s), pn(kMember)).value(), lidOf(kMember));
  EXPECT_EQ(me.store->contact(deadline(2s), lidOf(kHidden)).value().fullName, "李四");
  EXPECT_EQ(me.store->contacts(deadline()).value().size(), 2u);

  // A big address book arrives whole.
  std::vector<wa::sim::SimContact> book;
  // The numbers are 8615 followed by nine digits, so none of them collides with the fixture's
  // phones. With the two contacts saved above, 7000 more make 7002.
  for (int i = 0; i < 7000; ++i)
    book.push_back({fmt::format("8615{:09}", i), fmt::format("客户{}", i)});
  ASSERT_TRUE(net->saveContacts(kMe, book).has_value());
  EXPECT_EQ(me.store->contacts(deadline()).value().size(), 7002u);

  // Deleting the device takes its contacts with it (foreign keys are on).
  ASSERT_TRUE(me.store->deleteDevice(deadline(5s)).has_value());
  EXPECT_TRUE(me.store->contacts(deadline()).value().empty());
}

TEST_F(SimGroupsTest, NameChangesAndNewMembersAreReported) {
  ASSERT_TRUE(net->setPushName(kMember, "张三丰").has_value());
  auto renamed = me.events->next<wa::PushNameChanged>();
  EXPECT_EQ(renamed.user, pn(kMember));
  EXPECT_EQ(renamed.oldName, "张三");
  EXPECT_EQ(renamed.newName, "张三丰");
  ASSERT_TRUE(net->setPushName(kMe, "新名字").has_value());
  EXPECT_EQ(me.events->next<wa::PushNameChanged>().user, pn(kMe));
  // A rename of the account's own phone also reaches the device record in the store, beside the
  // event.
  EXPECT_EQ(me.store->device(deadline()).value().pushName, "新名字");

  auto other = linked("a2", kOther);
  // a2 is linked before it is added, so it is online to be told. The new member gets a JoinedGroup
  // with the full group, four members plus itself, while kMe gets a change that names a2 by LID
  // because the group lists members that way.
  ASSERT_TRUE(net->addMember(lidGroup, kOther).has_value());
  auto joined = other.events->next<wa::JoinedGroup>();
  EXPECT_EQ(joined.info.jid, ljid());
  EXPECT_EQ(joined.info.participants.size(), 5u);
  auto change = me.events->next<wa::GroupInfoChanged>();
  EXPECT_EQ(change.join, std::vector<Jid>{lidOf(kOther)});
  EXPECT_EQ(other.events->names().back(), "JoinedGroup");  // no change event for itself
}

}  // namespace
}  // namespace bw::test
