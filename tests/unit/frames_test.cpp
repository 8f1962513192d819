// Incoming WhatsApp events as frames: content rendering, which messages become
// frames, user numbers of LID senders, roles, members joining and leaving, and
// the join-request poller.
#include <gtest/gtest.h>

#include "connection/connection.hpp"
#include "connection/directory.hpp"
#include "connection/frames.hpp"
#include "support/link_fixture.hpp"

namespace bw::test {
namespace {

using namespace std::chrono_literals;

// Checks the text a message is turned into, kind by kind, without a network or an account.
TEST(MsgText, RendersEveryKindOfContent) {
  wa::ContextInfo forwarded;
  forwarded.forwarded = true;
  wa::LocationContent place;
  place.name = "店";
  wa::LocationContent live;
  live.caption = "在路上";
  live.live = true;
  // Builds media of a kind; the last two arguments mark it as forwarded and as a voice note.
  auto media = [](wa::MediaKind kind, std::string caption, bool fwd = false, bool voice = false) {
    wa::MediaContent m;
    m.kind = kind;
    m.caption = std::move(caption);
    m.voiceNote = voice;
    m.context.forwarded = fwd;
    return m;
  };
  // A caption comes first, then a space and the marker for the kind; the forward marker follows
  // another marker without a space. Leading blanks of a caption are cut but trailing ones stay, so
  // two of them and the joining space make three before the video marker. Audio drops both its
  // caption and the forward mark, and contacts drop the mark too. Polls, other kinds and empty
  // content give an empty text.
  struct Case {
    wa::Content content;
    std::string want;
  } cases[] = {
      {wa::TextContent{"你好 @8613700000001"}, "你好 @8613700000001"},
      {wa::TextContent{""}, ""},
      {wa::ExtendedTextContent{"看这个 https://x.example", "https://x.example", {}},
       "看这个 https://x.example"},
      {wa::ExtendedTextContent{"hi", "", forwarded}, "hi [CQ:forward]"},
      {media(wa::MediaKind::Image, "hi", true), "hi [CQ:image][CQ:forward]"},
      {media(wa::MediaKind::Image, ""), "[CQ:image]"},
      {media(wa::MediaKind::Video, "  片段  "), "片段   [CQ:video]"},
      {media(wa::MediaKind::Document, "合同", true), "合同 [CQ:file][CQ:forward]"},
      {media(wa::MediaKind::Audio, "", false, true), "[CQ:record]"},
      {media(wa::MediaKind::Audio, "ignored", true), "[CQ:record]"},
      {media(wa::MediaKind::Sticker, ""), "[CQ:face]"},
      {wa::ContactContent{{"张伟", "BEGIN:VCARD"}, forwarded}, "[CQ:contact]"},
      {wa::ContactListContent{"2 contacts", {}, {}}, "[CQ:contact]"},
      {place, "[CQ:location]"},
      {live, "[CQ:location]"},
      {wa::PollContent{"周末去哪", {"A", "B"}, 1}, ""},
      {wa::OtherContent{"buttons"}, ""},
      {std::monostate{}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(msgText(c.content), c.want) << wa::contentKindName(c.content);
  }
}

TEST(DescribeFrame, NamesGroupUserAndContent) {
  Frame f;
  f.postType = "message";
  f.groupID = 12;
  f.userID = 34;
  f.rawMessage = "hi";
  f.sender.nickname = "Bob";
  // The group number comes first, then the kind of event, the user with the nickname in brackets,
  // and the text.
  EXPECT_EQ(describeFrame(f), "[12] 群消息 34（Bob）：hi");
}

constexpr const char* kAlice = "8613700000001";  // admin
constexpr const char* kBob = "8613700000002";
constexpr const char* kHidden = "8613700000003";    // shows only a LID; saved as a contact
constexpr const char* kStranger = "8613700000004";  // shows only a LID; unknown
// Creates all the groups below and is therefore their owner.
constexpr const char* kOwner = "8613900139000";
// This number and the next belong to no group at first; they join or ask to join in the tests.
constexpr const char* kNewA = "8613700000005";
constexpr const char* kNewB = "8613700000006";

// Sets up one linked account in four groups with the same members, which differ in being managed,
// in listing members by LID and in needing approval to join. Tests post as one of the phones and
// then read the frames that come out.
class FramesTest : public LinkFixture {
 protected:
  void SetUp() override {
    startApp();
    // Adds a phone to the simulated network. A hidden one shows its LID in place of its number.
    auto phone = [&](const char* number, const char* name, bool hidden = false) {
      wa::sim::PhoneSpec desc;
      desc.number = number;
      desc.pushName = name;
      desc.hidden = hidden;
      ASSERT_TRUE(net().addPhone(desc).has_value());
    };
    phone(kAlice, "Alice");
    phone(kBob, "Bob");
    phone(kHidden, "Hidden", true);
    phone(kStranger, "Stranger", true);
    phone(kOwner, "Owner");
    phone(kNewA, "NewA");
    phone(kNewB, "NewB");
    // The saved contact is what later links the hidden phone's LID to its number; the stranger
    // gets none, so that sender stays known by LID.
    ASSERT_TRUE(net().saveContact(std::string(kPhone), kHidden, "老客户").has_value());
    ASSERT_TRUE(net().saveContact(std::string(kPhone), kNewA, "新客户 甲").has_value());
    auto group = [&](const char* subject, bool lidMode, bool approval) {
      wa::sim::GroupSpec desc;
      desc.subject = subject;
      desc.creator = kOwner;
      desc.lidMode = lidMode;
      desc.approval = approval;
      // The first flag makes a member an admin. The account itself is one in each group, the
      // unmanaged one too, so being managed depends on the settings and not on its rights.
      desc.members = {{std::string(kPhone), true, false},
                      {kAlice, true, false},
                      {kBob, false, false},
                      {kHidden, true, false},
                      {kStranger, false, false}};
      return net().createGroup(desc).value();
    };
    managed = group("托管群", false, false);
    unmanaged = group("闲聊群", false, false);
    lidGroup = group("LID 群", true, false);
    approvalGroup = group("审核群", false, true);
    // The unmanaged group is left out. Its messages still become frames, but without real roles.
    manage({number(managed), number(lidGroup), number(approvalGroup)});
    link();
  }

  // Turns a group's name into the number that frames and settings use for it.
  static std::int64_t number(const std::string& group) {
    return groupNumber(wa::makeJid(group, wa::kGroupServer));
  }

  static wa::sim::Post message(const std::string& group, const char* from, std::string kind,
                               std::string text = {}) {
    wa::sim::Post p;
    p.chat = group;
    p.from = from;
    p.kind = std::move(kind);
    p.text = std::move(text);
    return p;
  }
  // Posts to the network and returns the new message's id, which the tests need for message IDs
  // and as a target.
  std::string post(const std::string& group, const char* from, std::string kind,
                   std::string text = {}) {
    return posted(message(group, from, std::move(kind), std::move(text)));
  }
  // A reaction, recall or edit of message `target` by `targetFrom`.
  std::string about(const char* from, std::string kind, std::string text, std::string target,
                    const char* targetFrom) {
    // Always in the managed group, where a plain message would make a frame.
    wa::sim::Post p = message(managed, from, std::move(kind), std::move(text));
    p.target = std::move(target);
    p.targetFrom = targetFrom;
    return posted(p);
  }
  std::string posted(const wa::sim::Post& p) {
    auto id = net().post(p);
    EXPECT_TRUE(id.has_value()) << id.error().text;
    return id.value_or("");
  }
  // The frame of the n-th event (waits for it).
  Frame event(std::size_t n) {
    // Counts from 0, so event(0) waits for one frame. If it never comes, the check fails and an
    // empty frame is returned, which lets the test go on without reading past the end.
    EXPECT_TRUE(frames->waitEvents(n + 1)) << "only " << frames->events().size() << " frames";
    auto all = frames->events();
    return n < all.size() ? all[n] : Frame{};
  }
  // The number a frame carries for a sender whose phone number is unknown: the digits of the LID.
  std::int64_t lidOf(const char* number) { return decimalUser(net().phone(number)->lid); }

  std::string managed, unmanaged, lidGroup, approvalGroup;
};

TEST_F(FramesTest, GroupMessageBecomesAFrame) {
  std::string id = post(managed, kBob, "text", "大家好");
  Frame f = event(0);
  EXPECT_EQ(f.postType, "message");
  EXPECT_EQ(f.messageType, "group");
  EXPECT_EQ(f.noticeType, "");
  EXPECT_EQ(f.requestType, "");
  EXPECT_EQ(f.subType, "");
  EXPECT_EQ(f.groupID, number(managed));
  EXPECT_EQ(f.userID, 8613700000002);
  EXPECT_EQ(f.rawMessage, "大家好");
  // The message ID is a quoted text of three parts joined by bars: the group's JID, the sender's
  // JID and the network's id of the message.
  EXPECT_EQ(f.messageID, "\"" + managed + "@g.us|8613700000002@s.whatsapp.net|" + id + "\"");
  EXPECT_EQ(f.flag, "");
  EXPECT_EQ(f.sender.role, "member");
  EXPECT_EQ(f.sender.nickname, "Bob");
  EXPECT_EQ(f.sender.card, "");
  // The group became known to the directory through the message.
  EXPECT_EQ(groupJID(account(), number(managed)).value().user, managed);
}

TEST_F(FramesTest, RenderedContentArrivesAsSent) {
  // Both kinds are posted as forwarded with the same caption, so the results differ by the image
  // marker alone.
  for (const char* kind : {"text", "image"}) {
    wa::sim::Post forwarded = message(managed, kBob, kind, "hi");
    forwarded.forwarded = true;
    posted(forwarded);
  }
  post(managed, kBob, "voice");
  post(managed, kBob, "sticker");
  post(managed, kBob, "location", "店里");
  post(managed, kBob, "poll", "周末去哪");
  ASSERT_TRUE(frames->waitEvents(6));
  // Compared without regard to order, but with duplicates counted, so a frame that came twice
  // would show.
  std::multiset<std::string> texts;
  for (const auto& f : frames->events()) texts.insert(f.rawMessage);
  // The empty text is the poll: it has nothing to render and still makes a frame.
  EXPECT_EQ(texts, (std::multiset<std::string>{"hi [CQ:forward]", "hi [CQ:image][CQ:forward]",
                                               "[CQ:record]", "[CQ:face]", "[CQ:location]", ""}));
}

TEST_F(FramesTest, OwnMessagesReactionsAndRecallsMakeNoFrame) {
  std::string first = post(managed, kBob, "text", "first");
  ASSERT_TRUE(frames->waitEvents(1));
  // Sent under the account's own number, as if typed on the linked phone.
  post(managed, kPhone.data(), "text", "from the phone");
  about(kAlice, "reaction", "👍", first, kBob);
  about(kBob, "edit", "changed", first, kBob);
  about(kBob, "revoke", "", first, kBob);
  // A message that does make a frame, posted last. When it arrives as the second frame, the four
  // events before it have made none, with no need to wait for something that never comes.
  post(managed, kBob, "text", "marker");
  ASSERT_TRUE(frames->waitEvents(2));
  auto all = frames->events();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].rawMessage, "marker");
}

TEST_F(FramesTest, SendersKnownByLidGetTheirPhoneNumberWhenKnown) {
  post(managed, kHidden, "text", "saved contact");
  // The sender shows a LID, but the saved contact gives the phone number.
  EXPECT_EQ(event(0).userID, 8613700000003);
  post(managed, kStranger, "text", "nobody knows me");
  // No source tells this sender's number, so the LID's own digits take its place.
  EXPECT_EQ(event(1).userID, lidOf(kStranger));
  // A group that lists members by LID still tells their phone numbers.
  post(lidGroup, kBob, "text", "lid group");
  EXPECT_EQ(event(2).userID, 8613700000002);
}

TEST_F(FramesTest, RolesOnlyInManagedGroups) {
  // Alice is an admin and the owner is the owner in every group here, yet both count as plain
  // members in the unmanaged one.
  struct Case {
    const char* from;
    std::string* group;
    std::string role;
  } cases[] = {
      {kAlice, &managed, "admin"},  {kOwner, &managed, "owner"},    {kBob, &managed, "member"},
      {kHidden, &managed, "admin"},  // matched by LID
      {kAlice, &lidGroup, "admin"}, {kAlice, &unmanaged, "member"}, {kOwner, &unmanaged, "member"},
  };
  // Runs on across the cases, since each post adds exactly one frame to the same list.
  std::size_t n = 0;
  for (const auto& c : cases) {
    post(*c.group, c.from, "text", "x");
    Frame f = event(n++);
    EXPECT_EQ(f.sender.role, c.role) << c.from << " in " << *c.group;
    EXPECT_EQ(f.groupID, number(*c.group));
  }
  // Unmanaged groups reach the automation all the same.
  EXPECT_EQ(frames->events().back().groupID, number(unmanaged));
}

TEST_F(FramesTest, MembersJoiningAndLeaving) {
  // The cached information of the group is dropped when its members change.
  ASSERT_TRUE(groupInfo(account(), number(managed)).has_value());
  auto cli = client(account());
  auto added = cli->updateParticipants(
      Deadline(fx->clock, 20s), wa::makeJid(managed, wa::kGroupServer),
      {wa::makeJid(kNewA, wa::kUserServer), wa::makeJid(kNewB, wa::kUserServer)},
      wa::ParticipantAction::Add);
  ASSERT_TRUE(added.has_value()) << added.error().text;
  ASSERT_TRUE(frames->waitEvents(2));
  // One call adds two members and makes a frame for each. Sorting by user number fixes which is
  // which, whatever order they arrive in.
  auto joins = frames->events();
  std::sort(joins.begin(), joins.end(),
            [](const Frame& a, const Frame& b) { return a.userID < b.userID; });
  EXPECT_EQ(joins[0].postType, "notice");
  EXPECT_EQ(joins[0].noticeType, "group_increase");
  EXPECT_EQ(joins[0].groupID, number(managed));
  EXPECT_EQ(joins[0].userID, 8613700000005);
  EXPECT_EQ(joins[0].sender.nickname, "新客户 甲");  // as saved in the phone's address book
  EXPECT_EQ(joins[0].sender.role, "");
  EXPECT_EQ(joins[0].messageID, "");
  EXPECT_EQ(joins[1].userID, 8613700000006);
  // This phone has a push name but is not saved as a contact, and the push name is not used here.
  EXPECT_EQ(joins[1].sender.nickname, "");
  {
    // The cached group information is shared with the account's own threads and is read under the
    // account's mutex.
    MutexLock g(account().mu);
    EXPECT_FALSE(account().wa.ginfo.contains(number(managed)));
  }

  // The removal from the unmanaged group comes first. The third frame turns out to be about the
  // managed group, so the first removal made none.
  ASSERT_TRUE(net().removeMember(unmanaged, kBob).has_value());
  ASSERT_TRUE(net().removeMember(managed, kStranger).has_value());
  ASSERT_TRUE(frames->waitEvents(3));
  Frame left = frames->events().back();
  EXPECT_EQ(left.noticeType, "group_decrease");
  // The stranger's phone number is unknown, so leaving is reported under the LID as well.
  EXPECT_EQ(left.userID, lidOf(kStranger));
  EXPECT_EQ(left.groupID, number(managed));
  EXPECT_EQ(frames->events().size(), 3u);
}

TEST_F(FramesTest, JoinRequestsArePolledOnlyWhenSomebodyWantsThem) {
  ASSERT_TRUE(net().requestJoin(approvalGroup, kNewA).has_value());
  ASSERT_TRUE(net().requestJoin(approvalGroup, kNewB).has_value());
  // Counts how often the network was asked for join requests, which also shows a look that led to
  // no frame.
  auto polls = [&] {
    std::size_t n = 0;
    for (const auto& e : net().netLog()) n += e.kind == "join_requests";
    return n;
  };

  // Join review off and an empty blacklist: nothing is even listed.
  fx->clock.advance(75s);
  // Twice 75 s gives the poller more time than the 70 s and a little that suffice once review is
  // on, so the zero below is not for lack of waiting.
  fx->clock.advance(75s);
  EXPECT_EQ(polls(), 0u);
  EXPECT_TRUE(frames->requests().empty());

  ASSERT_TRUE(account()
                  .updateSettings([](const Settings& s) -> Result<Settings> {
                    // Settings are replaced as a whole: the function copies the current ones,
                    // changes the copy and returns it.
                    Settings next = s;
                    next.joinReview.enabled = true;
                    return next;
                  })
                  .has_value());
  fx->clock.advance(70s);
  // Moves the clock on until the first request has arrived, for at most 10 s.
  ASSERT_TRUE(advanceUntil([&] { return frames->requests().size() == 1; }, 10s));
  Frame f = frames->requests()[0];
  EXPECT_EQ(f.postType, "request");
  EXPECT_EQ(f.requestType, "group");
  EXPECT_EQ(f.subType, "add");
  EXPECT_EQ(f.groupID, number(approvalGroup));
  EXPECT_EQ(f.userID, 8613700000005);
  // The flag identifies the request by the applicant's JID.
  EXPECT_EQ(f.flag, "8613700000005@s.whatsapp.net");
  // The next request 2 s later: the poll pauses.
  ASSERT_TRUE(fx->clock.waitForWait("join request pause"));
  auto took = advanceUntil([&] { return frames->requests().size() == 2; }, 5s);
  ASSERT_TRUE(took);
  // Time has passed in steps, so the pause of 2 s is accepted with up to one second on top.
  EXPECT_GE(*took, 2s);
  EXPECT_LE(*took, 3s);
  EXPECT_EQ(frames->requests()[1].userID, 8613700000006);
  // Requests still pending are offered again at the next poll.
  fx->clock.advance(70s);
  // Nobody has answered the two requests, so the next poll offers both again: 2 + 2 = 4 frames.
  ASSERT_TRUE(advanceUntil([&] { return frames->requests().size() == 4; }, 10s));
}

TEST_F(FramesTest, ABlacklistAloneMakesThePollerLook) {
  ASSERT_TRUE(net().requestJoin(approvalGroup, kNewA).has_value());
  ASSERT_TRUE(fx->app()
                  .global
                  .updateGlobal([](Global& g) -> Result<void> {
                    // The listed number is not the applicant's. An entry of any kind makes the
                    // poller look, and the request is offered although join review stays off.
                    g.blacklist.push_back(BlackEntry{8613799999999, "spam", 0});
                    return {};
                  })
                  .has_value());
  fx->clock.advance(70s);
  ASSERT_TRUE(advanceUntil([&] { return frames->requests().size() == 1; }, 10s));

  // Not while disconnected.
  net().cutNetwork("one");
  // Time moves on after the account has noticed the loss; before that, a poll could still count as
  // connected.
  ASSERT_TRUE(waitState("disconnected"));
  fx->clock.advance(80s);
  // The request is still pending and a poll would have offered it again, so an unchanged count
  // means none took place.
  EXPECT_EQ(frames->requests().size(), 1u);
}

}  // namespace
}  // namespace bw::test
