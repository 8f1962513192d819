// Lead capture: the lead log file, the capture of keywords in group messages
// on the simulated network with its cooldown and alert, and the panel's
// GET and DELETE /api/a/{acc}/leads.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "automation/leads.hpp"
#include "connection/directory.hpp"
#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/runtime.hpp"
#include "support/app_fixture.hpp"
#include "support/automation_fixture.hpp"

namespace bw::test {
namespace {

using namespace std::chrono_literals;

// Only time and text vary, so tests can tell records apart by time alone.
LeadRecord lead(std::int64_t time, std::string text = "要报价") {
  return LeadRecord{.time = time,
                    .groupId = 7,
                    .groupName = "群",
                    .userId = 8,
                    .name = "小明",
                    .keyword = "报价",
                    .text = std::move(text)};
}

class LeadStoreTest : public ::testing::Test {
 protected:
  // The writes run on the runtime, which stops before the stores go.
  void TearDown() override { runtime.stop(); }

  // The lead file as the document tree wrote it (indented by two blanks).
  static std::string treeText(const std::vector<LeadRecord>& records) {
    Json list = Json::array();
    for (const auto& record : records) list.push_back(toJson(record));
    return dumpJson(list, 2);
  }

  TempDir dir;
  ManualClock clock{SysTime(std::chrono::seconds(1'700'000'000))};
  LogCapture logs;
  Log log{clock, logs.sink()};
  Runtime runtime{clock};
  std::shared_ptr<void> probe = clock.addIdleProbe([this] { return runtime.idle(); });
  LeadStores stores{dir.path(), log, runtime};
};

TEST_F(LeadStoreTest, TheFileHoldsEveryLeadWithinASecondAndIsWrittenAtMostOnceASecond) {
  LeadStore& store = stores.leadsOf("one");
  EXPECT_EQ(&stores.leadsOf("one"), &store);
  const auto file = dir / "leads-one.json";
  // A lead after a quiet time is in the file at once.
  store.add(lead(1));
  ASSERT_TRUE(clock.settle());
  EXPECT_EQ(readText(file), treeText(store.list()));

  // A burst right after it waits for the second to end, then goes in whole,
  // the newest 300 of it, byte for byte as the document tree wrote them.
  const std::string texts[] = {"报价 \"引号\" \\ 斜杠", "多行\n文本\t<b>&</b>", "😀", "坏\xff编码",
                               std::string("\x01 控制", 8)};
  for (int i = 2; i <= 301; ++i) store.add(lead(i, texts[i % 5]));
  clock.advance(kLeadWriteDelay - 1ms);
  EXPECT_EQ(readText(file), treeText({lead(1)}));
  clock.advance(1ms);
  auto records = store.list();
  ASSERT_EQ(records.size(), 300u);
  EXPECT_EQ(records.front().time, 301);
  EXPECT_EQ(records.back().time, 2);
  EXPECT_EQ(readText(file), treeText(records));

  Runtime otherRuntime(clock);
  LeadStores reread(dir.path(), log, otherRuntime);
  auto fromFile = reread.leadsOf("one").list();
  ASSERT_EQ(fromFile.size(), 300u);
  EXPECT_EQ(fromFile.front().time, 301);
  EXPECT_EQ(fromFile.back().text, texts[2]);
  EXPECT_EQ(
      encodeJson(fromFile[1]),
      R"({"time":300,"groupId":7,"groupName":"群","userId":8,"name":"小明","keyword":"报价","text":"报价 \"引号\" \\ 斜杠"})");

  // Clearing writes the empty list at once.
  ASSERT_TRUE(store.clear());
  EXPECT_EQ(readText(file), "[]");
}

TEST_F(LeadStoreTest, ACorruptFileKeepsWhatDecodesWithOneLogLine) {
  struct Case {
    std::string_view file;
    std::size_t kept;
    bool logged;
  } cases[] = {
      {R"([{"time":1,"TEXT":"ok"},{"time":"late"},5,{"userId":3}])", 2, true},
      {"null", 0, false},
      {"{not json", 0, true},
      {"[]", 0, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = fmt::format("a{}", n++);
    writeText(dir / fmt::format("leads-{}.json", id), c.file);
    std::size_t lines = logs.lines().size();
    auto records = stores.leadsOf(id).list();
    EXPECT_EQ(records.size(), c.kept) << c.file;
    EXPECT_EQ(logs.lines().size() - lines, c.logged ? 1u : 0u) << c.file;
  }
}

TEST_F(LeadStoreTest, CooldownIsPerMemberAndGroup) {
  LeadStore store(dir / "leads-x.json", log, runtime);
  SteadyTime t = clock.steadyNow();
  EXPECT_TRUE(store.admit(1, 2, t, 10min));
  EXPECT_FALSE(store.admit(1, 2, t + 9min, 10min));
  EXPECT_TRUE(store.admit(3, 2, t + 9min, 10min));
  EXPECT_TRUE(store.admit(1, 2, t + 10min, 10min));
  // A time before the noted one (a clock set back) reads as the same moment.
  EXPECT_FALSE(store.admit(1, 2, t, 10min));
}

TEST_F(LeadStoreTest, EmptyNamesAreCachedOnlyBelow2000) {
  LeadStore store(dir / "leads-x.json", log, runtime);
  store.rememberName(1, "");
  EXPECT_EQ(store.cachedName(1), std::optional<std::string>(""));
  for (int g = 2; g <= 2000; ++g) store.rememberName(g, fmt::format("群{}", g));
  store.rememberName(5000, "");
  EXPECT_EQ(store.cachedName(5000), std::nullopt);
  store.rememberName(5001, "有名字");
  EXPECT_EQ(store.cachedName(5001), std::optional<std::string>("有名字"));
}

// Adds a group outside the managed ones, and sets up lead capture beside a reply rule on the same
// word, so one message can show both at work.
class LeadCaptureTest : public AutomationFixture {
 protected:
  void SetUp() override {
    AutomationFixture::SetUp();
    wa::sim::GroupSpec desc;
    desc.subject = "外群";
    desc.creator = kOwner;
    desc.members = {{std::string(kPhone), false, false}, {kMember, false, false}};
    outside = net().createGroup(desc).value();
    outsideGid = groupNumber(wa::makeJid(outside, wa::kGroupServer));
    ASSERT_TRUE(net().saveContact(std::string(kPhone), kOwner, "老板").has_value());
    configure([](Settings& s) {
      // The keyword is "Price" here and "PRICE" in the rule, and the posts vary the case again, so
      // both matches have to ignore case. notifyQQ must be the owner's number, because alerts()
      // reads only the owner's chat.
      s.leads = LeadCfg{.enabled = true,
                        .keywords = {"报价", "Price"},
                        .notifyQQ = 8613900139000,
                        .onlyManaged = false,
                        .cooldownMin = 10};
      s.rules = {Rule{.id = "r",
                      .enabled = true,
                      .type = "reply",
                      .match = "contains",
                      .keyword = "PRICE",
                      .reply = "群里回答"}};
    });
  }
  std::vector<LeadRecord> leads() { return fx->app().leads->leadsOf("one").list(); }
  // Picks alerts out of the simulated network's message log by recipient, so it shows what was
  // really sent.
  std::vector<std::string> alerts() {
    std::vector<std::string> out;
    for (const auto& e : netLog("message")) {
      if (e.chat == std::string(kOwner) + "@s.whatsapp.net") out.push_back(e.text);
    }
    return out;
  }

  std::string outside;
  std::int64_t outsideGid = 0;
};

TEST_F(LeadCaptureTest, KeywordsAreCapturedOncePerCooldownInEveryGroup) {
  post(kMember, "What's the PRICE?");
  // This post gives no lead although it hits the other keyword: same member, same group, within
  // the cooldown. The next two are in different groups and count, so four posts make three leads.
  post(kMember, "报价多少", "text");
  post(kMember, "price please", "text", other);
  post(kMember, "PRICE outside", "text", outside);
  sync();
  // The wait is limited to 5 minutes, less than the 10-minute cooldown.
  ASSERT_TRUE(advanceUntil([&] { return alerts().size() >= 3; }, 5min));
  auto records = leads();
  ASSERT_EQ(records.size(), 3u);
  // The list is newest first, so index 2 is the first post. The record holds the keyword as
  // configured, "Price", not the "PRICE" of the message.
  EXPECT_EQ(records[2].keyword, "Price");
  EXPECT_EQ(records[2].groupId, gid);
  EXPECT_EQ(records[2].groupName, "店群");
  EXPECT_EQ(records[2].name, "小明");
  EXPECT_EQ(records[2].text, "What's the PRICE?");
  EXPECT_EQ(records[1].groupId, otherGid);
  EXPECT_EQ(records[0].groupId, outsideGid);
  EXPECT_EQ(alerts().front(),
            fmt::format("【商机提醒】关键词“Price”\n群：店群（{}）\n成员：小明（8613700000001）\n"
                        "内容：What's the PRICE?",
                        gid));
  EXPECT_TRUE(fx->logs.contains(fmt::format("[{}] 商机：小明（8613700000001）提到“Price”", gid)));
  // Only the managed groups are answered.
  EXPECT_EQ(said(outside).size(), 0u);
  // The rule looks for "PRICE" alone, so of the two posts in this group only the first gets a
  // reply.
  EXPECT_EQ(said().size(), 1u);

  // After the cooldown the member counts again.
  fx->clock.advance(10min);
  post(kMember, "报价多少");
  sync();
  ASSERT_TRUE(advanceUntil([&] { return leads().size() == 4; }, 1min));
  EXPECT_EQ(leads()[0].keyword, "报价");
}

TEST_F(LeadCaptureTest, KeywordsMatchWithoutRegardToLetterCaseInAnyScript) {
  configure([](Settings& s) {
    s.leads = LeadCfg{
        .enabled = true, .keywords = {"Preço", "ЦЕНА"}, .onlyManaged = false, .cooldownMin = 10};
  });
  post(kMember, "QUAL O PREÇO?");
  post(kMember, "какая цена?", "text", other);
  sync();
  ASSERT_TRUE(advanceUntil([&] { return leads().size() >= 2; }, 1min));
  auto records = leads();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].keyword, "Preço");
  EXPECT_EQ(records[0].keyword, "ЦЕНА");
}

TEST_F(LeadCaptureTest, OnlyManagedSkipsOtherGroupsAndTheAlertRecipientIsNoLead) {
  const std::string asker = "8613700000044";
  wa::sim::PhoneSpec phone;
  phone.number = asker;
  phone.pushName = "客户";
  ASSERT_TRUE(net().addPhone(phone).has_value());
  ASSERT_TRUE(net().addMember(group, asker).has_value());
  ASSERT_TRUE(net().addMember(outside, asker).has_value());
  configure([](Settings& s) {
    // The alert now goes to kMember's own number, so kMember's post must not become a lead. The
    // asker's post in the outside group is ruled out by onlyManaged, which leaves the asker's post
    // in the managed group.
    s.leads = LeadCfg{.enabled = true,
                      .keywords = {"报价"},
                      .notifyQQ = 8613700000001,
                      .onlyManaged = true,
                      .cooldownMin = 10};
  });
  post(asker, "报价", "text", outside);
  post(kMember, "报价");
  post(asker, "报价");
  sync();
  ASSERT_TRUE(advanceUntil([&] { return leads().size() >= 1; }, 1min));
  // A second sync gives a wrongly captured lead the chance to turn up before the count is checked.
  sync();
  auto records = leads();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].userId, 8613700000044);
  EXPECT_EQ(records[0].groupId, gid);
}

TEST_F(LeadCaptureTest, GroupNamesAreCachedAlsoWhenTheLookupFails) {
  LeadStore& store = fx->app().leads->leadsOf("one");
  const std::int64_t unknown = 424242;  // no group the account knows
  auto names = timed([&] {
    return std::pair{groupName(account(), store, gid), groupName(account(), store, unknown)};
  });
  EXPECT_EQ(names.first, "店群");
  EXPECT_EQ(names.second, "");
  EXPECT_EQ(store.cachedName(gid), std::optional<std::string>("店群"));
  // The failed lookup leaves an empty name in the cache instead of no entry.
  EXPECT_EQ(store.cachedName(unknown), std::optional<std::string>(""));
}

class LeadRoutesTest : public ::testing::Test {
 protected:
  LeadRoutesTest() : fx(std::vector<AccountDef>{{"one", ""}}) {}
  AppFixture fx;
};

TEST_F(LeadRoutesTest, ListNewestFirstAndClear) {
  fx.start();
  // Records go straight into the app's own store, so the route has to read that same store to list
  // them.
  LeadStore& store = fx.app().leads->leadsOf("one");
  store.add(lead(1, "旧"));
  store.add(lead(2, "新"));
  auto listed = fx.call("GET", "/api/a/one/leads");
  ASSERT_EQ(listed.status, 200);
  auto json = parseJson(listed.body).value();
  ASSERT_EQ(json.size(), 2u);
  EXPECT_EQ(json[0]["text"], "新");
  EXPECT_EQ(json[1]["text"], "旧");

  auto cleared = fx.call("DELETE", "/api/a/one/leads");
  EXPECT_EQ(cleared.status, 200);
  EXPECT_EQ(cleared.body, "{\"ok\":true}\n");
  EXPECT_EQ(fx.call("GET", "/api/a/one/leads").body, "[]\n");
  // Clearing leaves an empty array on disk instead of removing the file. The file has no trailing
  // newline, unlike the HTTP answer.
  EXPECT_EQ(readText(fx.dataDir / "leads-one.json"), "[]");

  EXPECT_EQ(fx.call("GET", "/api/a/nobody/leads").status, 404);
  EXPECT_EQ(fx.call("DELETE", "/api/a/nobody/leads").status, 404);
}

TEST_F(LeadRoutesTest, ACleanStopWritesTheLeadsNotYetInTheFile) {
  fx.start();
  LeadStore& store = fx.app().leads->leadsOf("one");
  store.add(lead(1, "旧"));
  ASSERT_TRUE(fx.clock.settle());
  store.add(lead(2, "新"));  // within the second after the first write
  auto records = store.list();
  ASSERT_TRUE(fx.app().shutdown(std::chrono::seconds(5)));
  Json list = Json::array();
  for (const auto& record : records) list.push_back(toJson(record));
  EXPECT_EQ(readText(fx.dataDir / "leads-one.json"), dumpJson(list, 2));
}

// The inner folder x keeps the blocking folder from being empty, so a plain remove cannot clear it
// away either. The failure must reach the caller as a JSON object with a non-empty error text.
TEST_F(LeadRoutesTest, AFailedClearAnswers500WithItsText) {
  // A folder where the file belongs cannot be replaced by a file.
  std::filesystem::create_directories(fx.dataDir / "leads-one.json" / "x");
  fx.start();
  auto cleared = fx.call("DELETE", "/api/a/one/leads");
  EXPECT_EQ(cleared.status, 500);
  auto error = parseJson(cleared.body).value();
  EXPECT_FALSE(error["error"].get<std::string>().empty());
}

}  // namespace
}  // namespace bw::test
