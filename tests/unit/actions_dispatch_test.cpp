// The action interface on the simulated network: the connection check, the
// managed-group guard, removals, recalls, group settings, lookups and the fixed
// explanations; and how WhatsApp's refusals read for the operator.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "actions/dispatcher.hpp"
#include "actions/explain.hpp"
#include "connection/directory.hpp"
#include "support/scene_fixture.hpp"
#include "wa/errors.hpp"

namespace bw::test {
namespace {

using namespace std::chrono_literals;

// Checks what the actions answer and what they leave on the simulated network. The first tests
// feed errors and parameters straight to the explaining and reading helpers; the others go through
// call(), by way of act() and failure(), while the test's clock is moved on. Each outcome is then
// compared with the reply, the network's log or the state of the group, so a refusal can also be
// shown to have sent nothing. The scene's group is the managed one, and otherGroup() adds a second
// that is not.
TEST(ExplainErr, RefusalsReadAsOperatorTexts) {
  struct Case {
    std::string_view error, err, send;
  } cases[] = {
      {"info query returned status 403: not-authorized", "权限不足：本号需要是该群的管理员",
       "发送被拒绝：该群可能设置了“仅管理员可发言”，或本号已被移出该群"},
      {"forbidden", "权限不足：本号需要是该群的管理员", "权限不足：本号需要是该群的管理员"},
      {"server returned status 406: not-acceptable",
       "WhatsApp 拒绝了这个操作（对方设置或群设置不允许）",
       "WhatsApp 拒绝了这个操作（对方设置或群设置不允许）"},
      {"context deadline exceeded", "操作超时", "操作超时"},
      {"request timed out", "操作超时", "操作超时"},
      {"info query returned status 404: item-not-found",
       "info query returned status 404: item-not-found",
       "info query returned status 404: item-not-found"},
  };
  // Both functions get the same error, and only the 403 row expects two readings: for an ordinary
  // action it means missing admin rights, for a send it may also be an announce-only group or a
  // removal from it. The bare "forbidden" reads alike in both. The 404 row matches no rule and
  // must come back unchanged.
  for (const auto& c : cases) {
    EXPECT_EQ(explainErr(Error{std::string(c.error)}).text, c.err) << c.error;
    EXPECT_EQ(explainSend(Error{std::string(c.error)}).text, c.send) << c.error;
  }
}

// The code and the text pull apart here. "refused" and "no answer" are explained only through
// their codes, while the Storage row has a text that would read as a refusal if the words were
// searched; since it carries a code, it must pass through untouched.
TEST(ExplainErr, TheSeamsCodeDecidesBeforeTheText) {
  using wa::ErrorCode;
  struct Case {
    ErrorCode code;
    std::string_view text, err, send;
  } cases[] = {
      {ErrorCode::Forbidden, "refused by the server", "权限不足：本号需要是该群的管理员",
       "发送被拒绝：该群可能设置了“仅管理员可发言”，或本号已被移出该群"},
      {ErrorCode::NotAcceptable, "refused", "WhatsApp 拒绝了这个操作（对方设置或群设置不允许）",
       "WhatsApp 拒绝了这个操作（对方设置或群设置不允许）"},
      {ErrorCode::TimedOut, "no answer", "操作超时", "操作超时"},
      // A coded error is not read by its text: this one only quotes a status.
      {ErrorCode::Storage, "row 403 not-authorized", "row 403 not-authorized",
       "row 403 not-authorized"},
  };
  for (const auto& c : cases) {
    Error e = wa::seamError(c.code, std::string(c.text));
    EXPECT_EQ(explainErr(e).text, c.err) << c.text;
    EXPECT_EQ(explainSend(e).text, c.send) << c.text;
  }
}

// A parameter of the wrong kind is no error: it reads as 0, an empty text or false, exactly like a
// missing one. Actions therefore cannot tell the two apart, and a quoted number ends up as "no
// such group" or "no such member" in the tests below.
TEST(Params, AreReadLeniently) {
  Params p{
      {"i", 7},      {"l", std::int64_t{8613800138000}}, {"id", ID{42}}, {"d", 12.9},
      {"neg", -3.7}, {"t", std::string("123")},          {"b", true},    {"raw", RawJson{"\"x\""}}};
  EXPECT_EQ(numberParam(p, "i"), 7);
  EXPECT_EQ(numberParam(p, "l"), 8613800138000);
  EXPECT_EQ(numberParam(p, "id"), 42);
  // Fractions are cut toward zero, not rounded or floored: 12.9 gives 12, and -3.7 gives -3 rather
  // than -4.
  EXPECT_EQ(numberParam(p, "d"), 12);
  EXPECT_EQ(numberParam(p, "neg"), -3);
  EXPECT_EQ(numberParam(p, "t"), 0);  // texts are not parsed
  EXPECT_EQ(numberParam(p, "b"), 0);
  EXPECT_EQ(numberParam(p, "missing"), 0);
  // 1e300 is far outside the 64-bit range, where a plain cast from double is undefined in C++, so
  // the reader has to clamp to the largest value.
  EXPECT_EQ(numberParam(Params{{"big", 1e300}}, "big"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(textParam(p, "t"), "123");
  EXPECT_EQ(textParam(p, "i"), "");
  // Raw JSON is not unwrapped, even when it holds a quoted text; an action that accepts both
  // forms, as delete_msg does, must look for raw JSON itself.
  EXPECT_EQ(textParam(p, "raw"), "");
  EXPECT_TRUE(boolParam(p, "b"));
  EXPECT_FALSE(boolParam(p, "i"));
  EXPECT_FALSE(boolParam(p, "missing"));
}

class DispatchTest : public SceneFixture {
 protected:
  Result<Json> act(std::string_view action, const Params& params = {}, Duration limit = 15s) {
    return timed([&] { return call(account(), action, params, limit); });
  }
  std::string failure(std::string_view action, const Params& params = {}) {
    auto r = act(action, params);
    EXPECT_FALSE(r) << action << " answered " << (r ? dumpJson(*r) : "");
    return r ? std::string() : r.error().text;
  }
  bool cached() {
    MutexLock g(account().mu);
    return account().wa.ginfo.contains(gid);
  }
  // A group of the account's own (admin) that is not managed; returns its number.
  std::int64_t otherGroup(bool approval = false) {
    wa::sim::GroupSpec desc;
    desc.subject = "别的群";
    desc.creator = kOwner;
    desc.approval = approval;
    desc.members = {{std::string(kPhone), true, false}, {kMember, false, false}};
    other = net().createGroup(desc).value();
    return groupNumber(wa::makeJid(other, wa::kGroupServer));
  }
  std::string other;
};

// The connection check comes before the action is looked up: "set_group_ban" has a fixed
// explanation and "nothing" is unknown, yet offline both give the same answer as a real action.
TEST_F(DispatchTest, EveryActionNeedsAConnection) {
  net().cutNetwork("one");
  // The cut is noticed with a delay, so the calls must wait for the state; before that they could
  // still find the account connected.
  ASSERT_TRUE(waitState("disconnected"));
  for (std::string_view action : {"get_login_info", "get_group_list", "set_group_ban", "nothing"}) {
    EXPECT_EQ(failure(action), "店铺 未连接") << action;
  }
}

// The managed group is used, so the guard cannot be what refuses. User 1 is not a member either,
// yet the answer is still the fixed text: these actions are turned down without a member lookup.
// An action with no explanation of its own, like send_like, is named in the general text.
TEST_F(DispatchTest, FixedExplanationsAndUnknownActions) {
  struct Case {
    std::string_view action, want;
  } cases[] = {
      {"set_group_ban", "WhatsApp 没有“禁言单个成员”的功能（只能开启“仅管理员可发言”）"},
      {"set_group_card", "WhatsApp 没有群名片"},
      {"get_stranger_info", "WhatsApp 无法查询陌生人资料"},
      {"send_like", "未实现的动作：send_like"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure(c.action, Params{{"group_id", gid}, {"user_id", 1}}), c.want);
  }
}

// The account is an admin of this group, so the refusal cannot stem from missing rights. The
// upload names a file "/x" and still gets the guard's text, not a read error: the guard comes
// before the attachment is opened.
TEST_F(DispatchTest, UnmanagedGroupsAreRefusedBeforeAnythingIsSent) {
  std::int64_t unmanaged = otherGroup();
  const std::string_view text = "该群没有托管：只能对托管的群执行这个操作";
  EXPECT_EQ(failure("send_group_msg", Params{{"group_id", unmanaged}, {"message", "hi"}}), text);
  EXPECT_EQ(
      failure("set_group_kick", Params{{"group_id", unmanaged}, {"user_id", ID{8613700000001}}}),
      text);
  EXPECT_EQ(failure("set_group_whole_ban", Params{{"group_id", unmanaged}, {"enable", true}}),
            text);
  EXPECT_EQ(failure("_send_group_notice", Params{{"group_id", unmanaged}, {"content", "x"}}), text);
  EXPECT_EQ(failure("upload_group_file", Params{{"group_id", unmanaged}, {"file", "/x"}}), text);
  EXPECT_TRUE(netLog("message").empty());
  // A group send shows "composing" before it even finds its text empty, so no presence entry means
  // the guard stopped the action ahead of the typing indicator.
  EXPECT_TRUE(netLog("presence").empty());
  EXPECT_TRUE(netLog("announce").empty());
  EXPECT_TRUE(netLog("description").empty());
}

// The account's own number is caught early. The size of the whole log is compared, not one kind of
// entry, so even a lookup of the group would make the test fail.
TEST_F(DispatchTest, KickingOneselfIsRefusedWithoutAskingWhatsApp) {
  std::size_t asked = fx->net->netLog().size();
  EXPECT_EQ(failure("set_group_kick",
                    Params{{"group_id", gid}, {"user_id", std::int64_t{8613800138000}}}),
            "不能移出自己");
  EXPECT_EQ(fx->net->netLog().size(), asked);
}

// A number missing from the cached members is not refused at once, since the cache may be older
// than the member's joining. The group is fetched once more, and only then does the kick fail.
TEST_F(DispatchTest, KickingANonMemberFailsAfterOneForcedRefresh) {
  ASSERT_TRUE(groupInfo(account(), gid, true));
  // Counted after the cache was filled, so the single extra fetch below belongs to the kick: no
  // increase would mean the cache was believed, two would mean repeated refreshing.
  std::size_t fetched = netLog("group_info").size();
  EXPECT_EQ(failure("set_group_kick", Params{{"group_id", gid}, {"user_id", ID{8613700000009}}}),
            "成员不在群里");
  EXPECT_EQ(netLog("group_info").size(), fetched + 1);
  EXPECT_TRUE(netLog("remove").empty());
  // 0 is also what a missing or unreadable user_id turns into, so it must never match a member.
  EXPECT_EQ(failure("set_group_kick", Params{{"group_id", gid}, {"user_id", 0}}), "成员不在群里");
}

TEST_F(DispatchTest, KickRemovesTheMemberAfterAPauseAndDropsTheCachedInfo) {
  // Fills the cache first; otherwise the later check that it is gone would hold without anything
  // having been dropped.
  ASSERT_TRUE(groupInfo(account(), gid, true));
  SysTime asked = fx->clock.now();
  auto done =
      act("set_group_kick",
          Params{{"group_id", gid}, {"user_id", ID{8613700000001}}, {"reject_add_request", true}});
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(*done, Json::object());
  auto removed = netLog("remove");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].target, std::string(kMember) + "@s.whatsapp.net");
  // The network's result for this member; 0 is success, against the 406 in the next test.
  EXPECT_EQ(removed[0].code, 0);
  std::int64_t pausedMs =
      removed[0].atMs -
      std::chrono::duration_cast<std::chrono::milliseconds>(asked.time_since_epoch()).count();
  // The same range as drawPause() gives, both ends included. It is measured on the test's clock
  // from just before the call to the log entry.
  EXPECT_GE(pausedMs, 400);
  EXPECT_LE(pausedMs, 1299);
  EXPECT_EQ(wa::sim::findMember(*net().group(group), kMember), nullptr);
  EXPECT_TRUE(waitFor([&] { return !cached(); }));

  // A member shown only by a LID is removed by that identity.
  auto hidden = act("set_group_kick", Params{{"group_id", gid}, {"user_id", lidOf(kHidden)}});
  ASSERT_FALSE(hidden);  // the number as a text reads as 0
  // The numeric form works: decimalUser() gives the number under which such a member is listed,
  // and the action has to lead it back to the "@lid" identity seen in the log.
  hidden =
      act("set_group_kick", Params{{"group_id", gid}, {"user_id", decimalUser(lidOf(kHidden))}});
  ASSERT_TRUE(hidden) << hidden.error().text;
  EXPECT_EQ(netLog("remove").back().target, lidOf(kHidden) + "@lid");
}

// Two kinds of refusal arrive in different ways. In the first the request itself is answered and
// the member's entry holds code 406, which is quoted to the operator; in the second the request
// fails as a whole and explainErr()'s wording for missing rights appears.
TEST_F(DispatchTest, RefusedKicksAreExplained) {
  // The owner cannot be removed by an admin: WhatsApp answers per member.
  EXPECT_EQ(failure("set_group_kick", Params{{"group_id", gid}, {"user_id", ID{8613900139000}}}),
            "移出失败（错误码 406），请确认本号是群管理员");
  // Without admin rights the whole request is refused.
  ASSERT_TRUE(net().setAdmin(group, std::string(kPhone), false).has_value());
  EXPECT_EQ(failure("set_group_kick", Params{{"group_id", gid}, {"user_id", ID{8613700000001}}}),
            "权限不足：本号需要是该群的管理员");
}

TEST_F(DispatchTest, DeleteMsgRecallsTheMessageAFrameNamed) {
  wa::sim::Post post;
  post.chat = group;
  post.from = kMember;
  post.text = "加我微信";
  std::string id = net().post(post).value();
  // The frame is produced on another thread, so its arrival must be awaited before the id can be
  // taken from it.
  ASSERT_TRUE(frames->waitEvents(1));
  Frame frame = frames->events().back();
  ASSERT_EQ(frame.groupID, gid);

  // The frame's messageID is already JSON, quotes included, so it goes in as RawJson, the way a
  // client would echo it.
  auto done = act("delete_msg", Params{{"message_id", RawJson{frame.messageID}}});
  ASSERT_TRUE(done) << done.error().text;
  auto revoked = netLog("revoke");
  ASSERT_EQ(revoked.size(), 1u);
  // The id alone must supply the chat, the author and the message, because the action gets no
  // group_id; the three log fields show that each part was taken from it.
  EXPECT_EQ(revoked[0].chat, chat());
  EXPECT_EQ(revoked[0].messageId, id);
  EXPECT_EQ(revoked[0].target, std::string(kMember) + "@s.whatsapp.net");

  // The same id as plain text.
  std::string plain = parseJson(frame.messageID)->get<std::string>();
  // The same message is recalled a second time and the request goes out again: nothing here
  // remembers ids already handled.
  ASSERT_TRUE(act("delete_msg", Params{{"message_id", plain}}));
  EXPECT_EQ(netLog("revoke").size(), 2u);
}

// An id has the form chat|sender|message. The cases break it one by one: two parts only, a chat or
// a sender that is no address, raw text that is not JSON, JSON that is not a text, a plain number
// and an empty parameter. "x|..." is answered as malformed and not as unmanaged, so the form is
// checked before the guard.
TEST_F(DispatchTest, DeleteMsgRefusesMalformedIdsAndOtherGroups) {
  std::string member = std::string(kMember) + "@s.whatsapp.net";
  for (const Param& id : std::initializer_list<Param>{
           std::string(chat() + "|" + member), std::string("x|" + member + "|ABC"),
           std::string(chat() + "|no one|ABC"), RawJson{"not json"}, RawJson{"12"}, 12, Param{}}) {
    EXPECT_EQ(failure("delete_msg", Params{{"message_id", id}}), "消息编号无效");
  }
  // Called for `other` alone; the number is not needed, as the id names the chat by its address.
  otherGroup();
  EXPECT_EQ(failure("delete_msg", Params{{"message_id", other + "@g.us|" + member + "|ABC"}}),
            "该群没有托管：只能对托管的群执行这个操作");
  EXPECT_TRUE(netLog("revoke").empty());
}

TEST_F(DispatchTest, GroupSettingsAndDescription) {
  ASSERT_TRUE(act("set_group_whole_ban", Params{{"group_id", gid}, {"enable", true}}));
  EXPECT_TRUE(net().group(group)->announce);
  ASSERT_TRUE(act("set_group_whole_ban", Params{{"group_id", gid}, {"enable", false}}));
  EXPECT_FALSE(net().group(group)->announce);
  auto announce = netLog("announce");
  ASSERT_EQ(announce.size(), 2u);
  EXPECT_EQ(announce[0].value, "on");
  EXPECT_EQ(announce[1].value, "off");

  // The description changes what is cached about the group, so the cache is filled here to show
  // below that the action drops it.
  ASSERT_TRUE(groupInfo(account(), gid, true));
  ASSERT_TRUE(act("_send_group_notice", Params{{"group_id", gid}, {"content", "群规：禁止广告"}}));
  EXPECT_EQ(net().group(group)->topic, "群规：禁止广告");
  EXPECT_TRUE(waitFor([&] { return !cached(); }));

  ASSERT_TRUE(net().setAdmin(group, std::string(kPhone), false).has_value());
  EXPECT_EQ(failure("set_group_whole_ban", Params{{"group_id", gid}, {"enable", true}}),
            "权限不足：本号需要是该群的管理员");
}

// This group is not managed, yet the answers go through: the guard does not cover join requests.
// The applicant is taken from "jid", which must hold an address value; the same address as a plain
// text counts as missing.
TEST_F(DispatchTest, JoinRequestsAreAnsweredByIdentity) {
  std::int64_t approval = otherGroup(true);
  ASSERT_TRUE(net().requestJoin(other, kStranger).has_value());
  ASSERT_TRUE(net().requestJoin(other, kHidden).has_value());
  EXPECT_EQ(failure("set_group_add_request", Params{{"group_id", approval}, {"approve", true}}),
            "缺少申请人");
  EXPECT_EQ(
      failure("set_group_add_request",
              Params{{"group_id", approval}, {"jid", std::string(kStranger) + "@s.whatsapp.net"}}),
      "缺少申请人");
  ASSERT_TRUE(act("set_group_add_request", Params{{"group_id", approval},
                                                  {"user_id", ID{8613700000009}},
                                                  {"jid", wa::makeJid(kStranger, wa::kUserServer)},
                                                  {"approve", true}}));
  // kHidden is turned down through the LID alone. The empty request list below shows that this
  // identity matched the open request, which was made under kHidden.
  ASSERT_TRUE(
      act("set_group_add_request", Params{{"group_id", approval},
                                          {"jid", wa::makeJid(lidOf(kHidden), wa::kLidServer)},
                                          {"approve", false}}));
  EXPECT_NE(wa::sim::findMember(*net().group(other), kStranger), nullptr);
  EXPECT_TRUE(net().group(other)->requests.empty());
  EXPECT_EQ(netLog("approve").size(), 1u);
  EXPECT_EQ(netLog("reject").size(), 1u);
}

TEST_F(DispatchTest, LoginInfoAndGroups) {
  auto login = act("get_login_info");
  ASSERT_TRUE(login);
  EXPECT_EQ(dumpJson(*login), R"({"nickname":"运营号1","user_id":8613800138000})");

  auto list = act("get_group_list", Params{{"no_cache", true}});
  ASSERT_TRUE(list);
  EXPECT_EQ(dumpJson(*list), fmt::format(R"([{{"group_id":{},"group_name":"店群","member_count":4,)"
                                         R"("description":"","self_role":"admin"}}])",
                                         gid));

  // The account's own rights and the description in each group it is in.
  struct Case {
    std::string_view subject, topic;
    wa::sim::SimMember self;
    std::string_view role;
  } cases[] = {
      {"我建的群", "群规：不发广告", {std::string(kPhone), true, true}, "owner"},
      {"只是成员", "", {std::string(kPhone), false, false}, "member"},
  };
  for (const auto& c : cases) {
    wa::sim::GroupSpec desc;
    desc.subject = c.subject;
    desc.topic = c.topic;
    desc.creator = c.self.owner ? std::string(kPhone) : std::string(kOwner);
    desc.members = {c.self, {kMember, false, false}};
    if (!c.self.owner) desc.members.push_back({std::string(kOwner), true, true});
    ASSERT_TRUE(net().createGroup(desc));
  }
  auto more = act("get_group_list", Params{{"no_cache", true}});
  ASSERT_TRUE(more);
  for (const auto& c : cases) {
    auto g =
        std::ranges::find_if(*more, [&](const Json& x) { return x["group_name"] == c.subject; });
    ASSERT_NE(g, more->end()) << c.subject;
    EXPECT_EQ((*g)["self_role"], c.role) << c.subject;
    EXPECT_EQ((*g)["description"], c.topic) << c.subject;
  }

  auto info = act("get_group_info", Params{{"group_id", gid}});
  ASSERT_TRUE(info);
  EXPECT_EQ(dumpJson(*info), R"({"group_name":"店群","member_count":4})");
  // A number in quotes is not a number here.
  EXPECT_EQ(failure("get_group_info", Params{{"group_id", std::to_string(gid)}}),
            "这个号不在该群里（或群列表还没加载好）");

  auto member = act("get_group_member_info",
                    Params{{"group_id", gid}, {"user_id", ID{8613700000001}}, {"no_cache", true}});
  ASSERT_TRUE(member);
  EXPECT_EQ(dumpJson(*member), R"({"user_id":8613700000001})");
  EXPECT_EQ(
      failure("get_group_member_info", Params{{"group_id", gid}, {"user_id", ID{8613700000009}}}),
      "成员不在群里");
}

TEST_F(DispatchTest, MemberList) {
  // The saved name must win: the same member also writes as "小明", but the list shows "明哥".
  ASSERT_TRUE(net().saveContact(std::string(kPhone), kMember, "明哥").has_value());
  account().act.addMsg(gid, 8613700000001, "小明");
  auto list = act("get_group_member_list", Params{{"group_id", gid}});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 4u);
  std::int64_t since = account().act.since();
  std::int64_t last = account().act.lastMsgTime(gid, 8613700000001);
  // Guards the comparison below, which would prove little if no message time had been recorded.
  ASSERT_GT(last, 0);
  std::map<std::int64_t, Json> byUser;
  for (const auto& m : *list) byUser[m["user_id"].get<std::int64_t>()] = m;
  // join_time is the start of the activity record, since(), and not a real joining date; the
  // owner, who has not written, gets the same value.
  EXPECT_EQ(dumpJson(byUser[8613700000001]),
            fmt::format(R"({{"card":"","join_time":{},"last_sent_time":{},"nickname":"明哥",)"
                        R"("role":"member","user_id":8613700000001}})",
                        since, last));
  EXPECT_EQ(byUser[8613900139000]["role"], "owner");
  // Someone who has not written has no last_sent_time at all, rather than a 0 that could be read
  // as a date.
  EXPECT_FALSE(byUser[8613900139000].contains("last_sent_time"));
  EXPECT_EQ(byUser[8613800138000]["role"], "admin");
  EXPECT_EQ(byUser[decimalUser(lidOf(kHidden))]["role"], "member");
  EXPECT_EQ(byUser[8613900139000]["join_time"], since);
}

TEST_F(DispatchTest, FriendListHoldsNamedPhoneContactsUpTo5000) {
  ASSERT_TRUE(net().saveContact(std::string(kPhone), kMember, "明哥").has_value());
  auto one = act("get_friend_list", {}, 20s);
  ASSERT_TRUE(one);
  EXPECT_EQ(dumpJson(*one), R"([{"nickname":"小明","remark":"明哥","user_id":8613700000001}])");

  std::vector<wa::sim::SimContact> book;
  // 7000 contacts put the book well over the cap, so a size of exactly 5000 shows the cut. The
  // numbers are padded to a fixed length: 42 becomes 8615000000042.
  for (int i = 0; i < 7000; ++i) {
    book.push_back({fmt::format("86150{:08}", i), fmt::format("客户{}", i)});
  }
  ASSERT_TRUE(net().saveContacts(std::string(kPhone), book).has_value());
  auto list = act("get_friend_list", {}, 20s);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 5000u);
}

}  // namespace
}  // namespace bw::test
