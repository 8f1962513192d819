// The group operation routes over HTTP, on an App with the simulated network:
// groups and search, members, admins-only posting, batches, nicknames, the
// description, contacts and the announcement checks.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connection/directory.hpp"
#include "support/scene_fixture.hpp"
#include "web/answer.hpp"

namespace bw::test {
namespace {

using namespace std::chrono_literals;

// Adds two groups to the scene's own, which makes three for the account. Its number is an ordinary
// member of both and neither is managed, so the tests can reach the refusals for unmanaged groups
// and, after a call of manage, those for missing admin rights.
class GroupRoutesTest : public SceneFixture {
 protected:
  void SetUp() override {
    SceneFixture::SetUp();
    wa::sim::GroupSpec desc;
    desc.subject = "Shop Lovers 粉丝群";
    desc.creator = kOwner;
    desc.members = {{std::string(kPhone), false, false}, {kMember, false, false}};
    fans = net().createGroup(desc).value();
    fansGid = groupNumber(wa::makeJid(fans, wa::kGroupServer));
    // The description is filled in again rather than rebuilt, so the creator carries over from the
    // first group; subject and members have to be replaced.
    desc.subject = "闲聊";
    desc.members = {{std::string(kPhone), false, false}};
    chatGid = groupNumber(wa::makeJid(net().createGroup(desc).value(), wa::kGroupServer));
  }

  // The call runs inside timed, which gets the step for the simulated clock. Routes that pause for
  // long need a larger step, as the batch of two hundred does with 5 s.
  HttpReply request(std::string_view method, std::string path, std::string body = {},
                    Duration step = 100ms) {
    return timed([&] { return fx->call(method, path, body); }, step);
  }
  std::string base() const { return "/api/a/one/groups/" + std::to_string(gid); }
  // Gives the exact body of an error answer, final newline included. The text goes in as it
  // stands, so it must hold nothing that JSON would escape.
  static std::string error(std::string_view text) {
    return fmt::format("{{\"error\":\"{}\"}}\n", text);
  }
  // The group numbers of a group list answer.
  static std::vector<std::int64_t> gids(const HttpReply& reply) {
    std::vector<std::int64_t> out;
    auto list = parseJson(reply.body);
    // An answer that is no list gives an empty result, the same as a list without groups, so a
    // test that expects none cannot tell an error from it.
    if (!list || !list->is_array()) return out;
    for (const auto& g : *list) out.push_back(g["group_id"].get<std::int64_t>());
    return out;
  }

  // The id by which the simulated network knows the group; the numbers below are the ones the
  // routes use for it.
  std::string fans;
  std::int64_t fansGid = 0, chatGid = 0;
};

TEST_F(GroupRoutesTest, GroupsCarryTheirManagedFlag) {
  auto reply = request("GET", "/api/a/one/groups");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8");
  auto list = parseJson(reply.body).value();
  ASSERT_EQ(list.size(), 3u);
  // The JSON library keeps object keys sorted, so the dump can be compared as text and shows a
  // missing, extra or renamed field.
  EXPECT_EQ(dumpJson(list[0]),
            fmt::format(R"({{"description":"","group_id":{},"group_name":"店群","managed":true,)"
                        R"("member_count":4,"self_role":"admin"}})",
                        gid));
  EXPECT_EQ(list[1]["managed"], false);
  // "refresh" asks WhatsApp again.
  std::size_t asked = netLog("joined_groups").size();
  EXPECT_EQ(request("GET", "/api/a/one/groups?refresh").status, 200);
  // The count was taken after the plain request, so the one additional call belongs to the
  // refresh.
  EXPECT_EQ(netLog("joined_groups").size(), asked + 1);
}

TEST_F(GroupRoutesTest, GroupsAnswerFromTheCacheWhileTheListIsFresh) {
  auto loads = [&] { return netLog("joined_groups").size(); };
  auto list = [&](std::string_view query = "") {
    auto reply = request("GET", fmt::format("/api/a/one/groups{}", query));
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.body;
  };
  // Without the wait, that load could fall between two counts below and pass for one made by a
  // request.
  ASSERT_TRUE(advanceUntil([&] { return loads() > 0; }, 5s));  // the load after connecting
  const std::string first = list("?refresh");
  std::size_t asked = loads();
  EXPECT_EQ(list(), first);
  // The two arguments may be evaluated in either order. It makes no difference: only the one with
  // "refresh" asks the network, so exactly one load is added.
  EXPECT_EQ(list("?q=LOVERS"), list("?refresh&q=LOVERS"));
  EXPECT_EQ(loads(), asked += 1);

  // The list is asked for again five minutes after it was loaded.
  fx->clock.advance(4min + 50s);
  EXPECT_EQ(list(), first);
  EXPECT_EQ(loads(), asked);
  // With the 4 min 50 s before, the list is now at least five minutes old, and the next request
  // has to load it again even though its content is the same.
  fx->clock.advance(10s);
  EXPECT_EQ(list(), first);
  EXPECT_EQ(loads(), asked += 1);

  // A change of a group's members drops its entry: that group is asked for
  // again, and seen.
  auto infos = [&] { return netLog("group_info").size(); };
  const std::size_t infosBefore = infos();
  // The change of members arrives as an event handled apart from the test's own calls, so the test
  // waits until the cached entry is gone. Asking earlier could still get the old count. The cache
  // is read under the account's mutex.
  auto dropped = [&] {
    return waitFor([&] {
      MutexLock g(account().mu);
      return !account().wa.ginfo.contains(fansGid);
    });
  };
  ASSERT_TRUE(net().addMember(fans, kHidden).has_value());
  ASSERT_TRUE(dropped());
  auto fansCount = [&](const std::string& body) {
    const Json groups = parseJson(body).value();
    for (const auto& g : groups) {
      if (g["group_id"] == fansGid) return g["member_count"].get<int>();
    }
    // A count of -1 stands for a group that is not in the list, which sets it apart from any real
    // number of members.
    return -1;
  };
  EXPECT_EQ(fansCount(list()), fansCount(first) + 1);
  // One dropped entry costs one question about that group, not a load of the whole list. That is
  // why the number of loads stays the same here but grows by one after the account has left.
  EXPECT_EQ(infos(), infosBefore + 1);
  EXPECT_EQ(loads(), asked);

  // A group the account has left: the whole list again, without it.
  ASSERT_TRUE(net().removeMember(fans, std::string(kPhone)).has_value());
  ASSERT_TRUE(dropped());
  EXPECT_EQ(fansCount(list()), -1);
  EXPECT_EQ(loads(), asked += 1);

  // A group joined since: asked again, and listed.
  wa::sim::GroupSpec desc;
  desc.subject = "新群";
  desc.creator = kOwner;
  desc.members = {{std::string(kPhone), false, false}};
  std::int64_t joined = groupNumber(wa::makeJid(net().createGroup(desc).value(), wa::kGroupServer));
  // Waits until the event for the new group has been handled. Its entry is then in the cache, but
  // the list loaded earlier does not name it, so the next request still has to load the list once.
  ASSERT_TRUE(waitFor([&] {
    MutexLock g(account().mu);
    return account().wa.ginfo.contains(joined);
  }));
  auto listed = gids(request("GET", "/api/a/one/groups"));
  EXPECT_EQ(loads(), asked += 1);
  EXPECT_NE(std::ranges::find(listed, joined), listed.end());
}

TEST_F(GroupRoutesTest, SearchKeepsGroupsMatchingAnyWord) {
  // Six digits from the middle of the chat group's number, to show that a word may match part of a
  // number as well as part of a name.
  std::string piece = std::to_string(chatGid).substr(3, 6);
  auto reply = request("GET", "/api/a/one/groups?q=" + fmt::format("LOVERS%20%20{}", piece));
  ASSERT_EQ(reply.status, 200);
  std::vector<std::int64_t> want{fansGid, chatGid};
  // The scene group's number may contain the same six digits by chance. It would then be a proper
  // match, so the expectation takes it in.
  if (std::to_string(gid).find(piece) != std::string::npos) want.insert(want.begin(), gid);
  auto got = gids(reply);
  std::ranges::sort(want);
  std::ranges::sort(got);
  EXPECT_EQ(got, want);
  // Blanks alone leave no word to search for, and that means no filter: all three groups come
  // back.
  EXPECT_EQ(gids(request("GET", "/api/a/one/groups?q=%20%20")).size(), 3u);
  // The escapes are the UTF-8 bytes of "店", which only the scene's group "店群" has in its name.
  EXPECT_EQ(gids(request("GET", "/api/a/one/groups?q=%E5%BA%97")), std::vector<std::int64_t>{gid});
  EXPECT_TRUE(gids(request("GET", "/api/a/one/groups?q=nothing")).empty());
}

TEST_F(GroupRoutesTest, ActionErrorsAnswer500) {
  // The same lost connection answers differently by route: 500 for groups and members, 502 for
  // friends, with the same text. An account that does not exist is 404.
  net().cutNetwork("one");
  ASSERT_TRUE(waitState("disconnected"));
  EXPECT_EQ(request("GET", "/api/a/one/groups").body, error("店铺 未连接"));
  EXPECT_EQ(request("GET", "/api/a/one/groups").status, 500);
  auto members = request("GET", base() + "/members");
  EXPECT_EQ(members.status, 500);
  EXPECT_EQ(members.body, error("店铺 未连接"));
  auto friends = request("GET", "/api/a/one/friends");
  EXPECT_EQ(friends.status, 502);
  EXPECT_EQ(friends.body, error("店铺 未连接"));
  EXPECT_EQ(request("GET", "/api/a/nobody/groups").status, 404);
}

TEST_F(GroupRoutesTest, Members) {
  auto reply = request("GET", base() + "/members");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8");
  auto list = parseJson(reply.body).value();
  ASSERT_EQ(list.size(), 4u);
  // Keys come out sorted, so finding "card" first shows that the field is there, although WhatsApp
  // has no group cards.
  EXPECT_EQ(list[0].begin().key(), "card");
  auto unknown = request("GET", "/api/a/one/groups/12345/members");
  EXPECT_EQ(unknown.status, 500);
  EXPECT_EQ(unknown.body, error("这个号不在该群里（或群列表还没加载好）"));
  // A group that is not a number gets 500 like an unknown one, not 400 or 404.
  EXPECT_EQ(request("GET", "/api/a/one/groups/abc/members").status, 500);
}

// Answers are written straight from the records: each one must be the very
// text a document tree gives for the same value, with the page's escapes.
TEST_F(GroupRoutesTest, EveryAnswerIsTheTextATreeWouldGive) {
  // The text holds angle brackets, an ampersand and quotes, the characters for which a missing or
  // doubled escape would show.
  const std::string post = fmt::format(
      R"({{"group":"{}","from":"{}","text":"<b>报价</b> A&B \"多少\"？"}})", group, kMember);
  ASSERT_EQ(request("POST", "/api/sim/post", post).status, 200);
  ASSERT_EQ(request("PUT", "/api/a/one/settings",
                    R"({"leads":{"enabled":true,"keywords":["报价"]},"welcome":{"text":"<hi>"}})")
                .status,
            200);
  // The last two paths give error answers, which must keep to the same form. For that reason the
  // loop does not check the status.
  const std::string paths[] = {
      "/api/accounts",
      "/api/config/accounts",
      "/api/a/one/settings",
      "/api/a/one/groups",
      "/api/a/one/groups?refresh=1",
      base() + "/members",
      fmt::format("/api/a/one/activity?gid={}", gid),
      "/api/a/one/leads",
      "/api/a/one/friends",
      "/api/global",
      "/api/blacklist",
      "/api/library",
      "/api/app",
      "/api/ai",
      "/api/sim/state",
      "/api/sim/log",
      "/api/a/nobody/settings",
      "/api/a/one/groups/12345/members",
  };
  for (const auto& path : paths) {
    auto reply = request("GET", path);
    ASSERT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8") << path;
    ASSERT_TRUE(reply.body.ends_with('\n')) << path;
    auto tree = parseJson(reply.body);
    ASSERT_TRUE(tree.has_value()) << path << ": " << reply.body;
    // Parsing and dumping again sorts the keys and settles the form of numbers and strings. A
    // writer that puts out fields in another order or escapes differently fails here, even if its
    // answer is valid JSON with the same values.
    EXPECT_EQ(reply.body, web::escapeHtmlInJson(dumpJson(*tree)) + "\n") << path;
  }
}

TEST_F(GroupRoutesTest, WholeBan) {
  auto on = request("POST", base() + "/whole_ban", R"({"enable":true})");
  EXPECT_EQ(on.status, 200);
  EXPECT_EQ(on.body, "{\"ok\":true}\n");
  EXPECT_TRUE(net().group(group)->announce);
  EXPECT_EQ(request("POST", base() + "/whole_ban", R"({"enable":false})").status, 200);
  EXPECT_FALSE(net().group(group)->announce);
  // Not managed; not an admin.
  auto refused =
      request("POST", fmt::format("/api/a/one/groups/{}/whole_ban", fansGid), R"({"enable":true})");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, error("该群没有托管：只能对托管的群执行这个操作"));
  // Once the group is managed, the same request gets as far as the check for admin rights. The
  // first refusal therefore shows that the managed check comes before it.
  manage({gid, fansGid});
  refused =
      request("POST", fmt::format("/api/a/one/groups/{}/whole_ban", fansGid), R"({"enable":true})");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, error("权限不足：本号需要是该群的管理员"));
  // The flag has to be a real boolean. The string "yes" is refused as bad input with 400, while
  // the refusals above are failed actions with 500.
  EXPECT_EQ(request("POST", base() + "/whole_ban", R"({"enable":"yes"})").status, 400);
}

TEST_F(GroupRoutesTest, BatchKicksTargetsOneAfterAnother) {
  auto reply = request("POST", base() + "/batch",
                       fmt::format(R"({{"action":"kick","user_ids":[0,"8613800138000",{},{},{}],)"
                                   R"("reject":true}})",
                                   kMember, kStranger, decimalUser(lidOf(kHidden))));
  ASSERT_EQ(reply.status, 200);
  // Five targets give three results: 0 and the account's own number, here written as a string, are
  // dropped without an entry. The stranger fails, and the batch goes on to the next target.
  EXPECT_EQ(reply.body, fmt::format(R"({{"results":[{{"uid":{},"ok":true}},)"
                                    R"({{"uid":{},"ok":false,"err":"成员不在群里"}},)"
                                    R"({{"uid":{},"ok":true}}]}})"
                                    "\n",
                                    kMember, kStranger, decimalUser(lidOf(kHidden))));
  auto removed = netLog("remove");
  ASSERT_EQ(removed.size(), 2u);
  // 1.2 s between targets, then the kick's own pause.
  EXPECT_GE(removed[1].atMs - removed[0].atMs, 2 * 1200 + 400);
}

TEST_F(GroupRoutesTest, BatchBansFailWithTheExplanation) {
  auto reply = request("POST", base() + "/batch",
                       R"({"action":"ban","user_ids":[8613700000001],"duration":5})");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(
      reply.body,
      R"({"results":[{"uid":8613700000001,"ok":false,"err":"WhatsApp 没有“禁言单个成员”的功能（只能开启“仅管理员可发言”）"}]})"
      "\n");
  // An unknown action refuses the whole request with 400. A known action that cannot be done, like
  // the ban above, answers 200 and puts the error into each target's result.
  EXPECT_EQ(request("POST", base() + "/batch", R"({"action":"mute","user_ids":[1]})").body,
            error("未知操作"));
  EXPECT_EQ(request("POST", base() + "/batch", R"({"action":"mute","user_ids":[1]})").status, 400);
  EXPECT_EQ(request("POST", base() + "/batch", R"({"action":"unban","user_ids":[]})").body,
            "{\"results\":[]}\n");
}

TEST_F(GroupRoutesTest, BatchHandlesAtMostTwoHundredTargets) {
  std::vector<std::int64_t> ids;
  // The seventh number is the account's own. It must not use up one of the 200 places, so the
  // results run on to the 201st number.
  for (int i = 1; i <= 250; ++i) ids.push_back(i == 7 ? 8613800138000 : 8613000000000 + i);
  SysTime start = fx->clock.now();
  auto reply =
      request("POST", base() + "/batch",
              fmt::format(R"({{"action":"ban","user_ids":[{}]}})", fmt::join(ids, ",")), 5s);
  ASSERT_EQ(reply.status, 200);
  auto results = parseJson(reply.body).value()["results"];
  ASSERT_EQ(results.size(), 200u);
  EXPECT_EQ(results[0]["uid"], 8613000000001);
  EXPECT_EQ(results[6]["uid"], 8613000000008);  // the own number is skipped
  EXPECT_EQ(results[199]["uid"], 8613000000201);
  // Two hundred targets have 199 pauses between them, 238.8 s on the simulated clock.
  EXPECT_GE(fx->clock.now() - start, 199 * 1200ms);
}

TEST_F(GroupRoutesTest, CardIsNotAvailable) {
  auto reply = request("POST", base() + "/card", R"({"user_id":"8613700000001","card":"小明"})");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, error("WhatsApp 没有群名片"));
}

TEST_F(GroupRoutesTest, AnnounceReplacesTheDescription) {
  std::string longest;
  // Each of these characters takes three bytes in UTF-8, so a limit counted in bytes would refuse
  // the 3000 bytes that are accepted here.
  for (int i = 0; i < 1000; ++i) longest += "规";
  auto reply =
      request("POST", base() + "/announce", fmt::format(R"({{"content":"  {}\n"}})", longest));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, "{\"ok\":true}\n");
  // The blanks and the newline around the content are removed before it is measured and stored;
  // otherwise the text would be over the limit.
  EXPECT_EQ(net().group(group)->topic, longest);
  EXPECT_TRUE(fx->logs.contains(fmt::format("[店铺] [{}] 已更新群描述", gid)));

  // One character too many, only blanks and no content at all share one answer.
  for (std::string body : {fmt::format(R"({{"content":"{}规"}})", longest),
                           std::string(R"({"content":"  "})"), std::string("{}")}) {
    auto refused = request("POST", base() + "/announce", body);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, error("群描述为空或超过 1000 字"));
  }
  manage({gid, fansGid});
  auto notAdmin = request("POST", fmt::format("/api/a/one/groups/{}/announce", fansGid),
                          R"({"content":"新规"})");
  EXPECT_EQ(notAdmin.status, 500);
  EXPECT_EQ(notAdmin.body,
            error("发布失败（需要本号是群管理员）：权限不足：本号需要是该群的管理员"));
}

TEST_F(GroupRoutesTest, Friends) {
  ASSERT_TRUE(net().saveContact(std::string(kPhone), kMember, "明哥").has_value());
  auto reply = request("GET", "/api/a/one/friends");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(reply.body, R"([{"nickname":"小明","remark":"明哥","user_id":8613700000001}])"
                        "\n");
}

TEST_F(GroupRoutesTest, BroadcastChecksItsInput) {
  // The order of the checks shows in these cases: group 1 is not managed, yet the message or
  // attachment is complained about first. In the last case 0 is dropped, the double 5 is named
  // once and the string "7" is read as a number.
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"groups":[1],"message":"  \n "})", "消息不能为空"},
      {fmt::format(R"({{"groups":[1],"message":"{}"}})", std::string(2001, 'x')), "消息过长"},
      {R"({"groups":[0],"message":"hi"})", "请选择群"},
      {R"({"groups":[],"message":"hi"})", "请选择群"},
      {R"({"groups":[1],"media":"../secret.png"})", "附件编号无效"},
      {R"({"groups":[1],"media":"20260101-000000-abcdefgh.png"})",
       "附件不存在或已过期，请重新截屏 / 录屏"},
      {R"({"groups":[0,5,5,"7"],"message":"hi"})", "只能发送到已托管的群：5, 7"},
  };
  for (const auto& c : cases) {
    auto reply = request("POST", "/api/a/one/broadcast", c.body);
    EXPECT_EQ(reply.status, 400) << c.body;
    EXPECT_EQ(reply.body, error(c.want)) << c.body;
  }
  // Exactly 2000 characters pass, one fewer than the refused case above. The group list shrinks to
  // a single entry, hence the total of 1.
  std::string message(2000, 'x');
  auto accepted = request("POST", "/api/a/one/broadcast",
                          fmt::format(R"({{"groups":[0,{0},{0}],"message":"{1}"}})", gid, message));
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  auto task = parseJson(accepted.body).value()["task"];
  EXPECT_EQ(task["status"], "running");
  EXPECT_EQ(task["total"], 1);
  EXPECT_EQ(task["id"], task["startedAt"]);
  EXPECT_FALSE(task.contains("finishedAt"));
  // The task runs on a thread of its own: the cancel below must find its one
  // group under way.
  ASSERT_TRUE(waitFor([&] {
    auto now = account().status().broadcastTask;
    // The second condition ends the wait if the task is already over, so the test goes on to a
    // clear failure instead of waiting for a group that will not come up again.
    return now->current == gid || now->status != "running";
  }));

  auto busy = request("POST", "/api/a/one/broadcast",
                      fmt::format(R"({{"groups":[{}],"message":"hi"}})", gid));
  EXPECT_EQ(busy.status, 400);
  EXPECT_EQ(busy.body, error("该账号已有群通知任务在运行"));

  auto cancel = request("POST", "/api/a/one/broadcast/cancel");
  EXPECT_EQ(cancel.status, 200);
  EXPECT_EQ(cancel.body, "{\"ok\":true}\n");
  // Cancelling does not stop the group under way, so the clock is moved on in small steps until
  // the task has ended by itself.
  ASSERT_TRUE(advanceUntil([&] { return account().status().broadcastTask->status != "running"; },
                           1min, 250ms));
  // The one group was under way when the cancel came, so it was sent.
  EXPECT_EQ(netLog("message").size(), 1u);
}

}  // namespace
}  // namespace bw::test
