// The moderation log: every automatic action of an account on the simulated
// network leaves its record; the store's filters, cursor pages, pruning and
// rule hits; the routes' answers and their refusals of bad filters.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "automation/automation.hpp"
#include "automation/blacklist.hpp"
#include "connection/directory.hpp"
#include "content/moderation_log.hpp"
#include "core/csv.hpp"
#include "core/json_record.hpp"
#include "core/text.hpp"
#include "support/automation_fixture.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"

namespace bw::test {
namespace {

using namespace std::chrono_literals;

// What a test compares of a record.
struct Seen {
  // Leaves out ids, times and names, which vary between runs or are checked elsewhere, so that
  // expected records can be written as short lists.
  std::string kind, action, outcome, detail, ruleId;
  bool operator==(const Seen&) const = default;
};

// GoogleTest prints values through this operator, so a mismatch shows readable records and not raw
// bytes.
std::ostream& operator<<(std::ostream& out, const Seen& s) {
  return out << "{" << s.kind << " " << s.action << " " << s.outcome << " '" << s.detail << "' "
             << s.ruleId << "}";
}

class ModerationTest : public AutomationFixture {
 protected:
  // Looks the log up at each call and dereferences the result unchecked, so the account "one" must
  // exist.
  ModerationLog& log() { return *fx->app().moderation.find("one"); }

  // The records since the last call, oldest first, without the fixture's pongs.
  std::vector<ModerationRecord> fresh() {
    // Added records wait in memory until they are written. Without the flush the query could miss
    // the newest ones.
    EXPECT_TRUE(log().flush().has_value());
    // Reads a single page. More than kModerationPageMax records between two calls would lose the
    // older ones, since seen_ moves past them.
    auto page = log().query(ModerationFilter{.limit = kModerationPageMax});
    EXPECT_TRUE(page.has_value());
    std::vector<ModerationRecord> out;
    // Pages come newest first, so walking backwards gives the order in which things happened.
    for (auto it = page->records.rbegin(); it != page->records.rend(); ++it) {
      if (it->id > seen_ && it->ruleId != "ping") out.push_back(*it);
    }
    // The front record has the highest id. Taking it even when it is a skipped pong keeps the next
    // call from looking at it again.
    if (!page->records.empty()) seen_ = std::max(seen_, page->records.front().id);
    return out;
  }
  static std::vector<Seen> summary(const std::vector<ModerationRecord>& records) {
    std::vector<Seen> out;
    for (const auto& r : records) out.push_back({r.kind, r.action, r.outcome, r.detail, r.ruleId});
    return out;
  }

  void addPhone(const std::string& number, std::string name = {}) {
    wa::sim::PhoneSpec phone;
    phone.number = number;
    phone.pushName = std::move(name);
    ASSERT_TRUE(net().addPhone(phone).has_value());
  }
  // The entry goes into the global settings and stays there for the rest of the test, so later
  // steps see this user as blacklisted too.
  void blacklist(std::int64_t user) {
    ASSERT_TRUE(fx->app().global.updateGlobal([&](Global& g) -> Result<void> {
      g.blacklist.push_back(BlackEntry{user, "广告", 1});
      return {};
    }));
  }
  // Puts a real request on the simulated network, then builds the matching frame by hand and
  // passes it to the automation directly. The number must be all digits, as std::stoll reads it.
  void answerRequest(const std::string& number) {
    ASSERT_TRUE(net().requestJoin(group, number).has_value());
    Frame frame;
    frame.postType = "request";
    frame.requestType = "group";
    frame.subType = "add";
    frame.groupID = gid;
    frame.userID = std::stoll(number);
    frame.flag = number + "@s.whatsapp.net";
    timed([&] {
      fx->app().automation->onJoinRequest(account(), frame, *account().getSettings());
      // The value is a dummy: timed hands back what its callable returns, as the sweep case below
      // uses it.
      return 0;
    });
  }

  // The highest record id that fresh() has passed. The start value 0 lets the first call return
  // everything.
  std::int64_t seen_ = 0;
};

// Recall is on for whatever type is asked for. The tests expect a banned word to give a "delete"
// record followed by a "warn", while a reply rule gives just its "reply".
Rule rule(std::string id, std::string type, std::string keyword, std::string reply) {
  return Rule{.id = std::move(id),
              .enabled = true,
              .type = std::move(type),
              .match = "contains",
              .keyword = std::move(keyword),
              .reply = std::move(reply),
              .recall = true};
}

TEST_F(ModerationTest, EveryAutomaticActionLeavesItsRecord) {
  const std::string newcomer = "8613700000055";
  const std::string banned = "8613700000066";
  const std::string asker = "8613700000088";
  addPhone(newcomer, "新人");
  addPhone(banned);
  addPhone(asker);
  ASSERT_TRUE(net().setApproval(group, true).has_value());

  // The cases share one account, one group and one network and run in this order, so what one does
  // to members or to the blacklist is still there for the next ones.
  struct Case {
    std::string_view what;
    std::function<void(Settings&)> settings;
    std::function<void()> act;
    std::vector<Seen> expected;
  } cases[] = {
      {"keyword reply",
       [](Settings& s) { s.rules = {rule("r1", "reply", "营业", "9 点开门")}; },
       [&] { post(kMember, "几点营业"); },
       {{"reply", "reply", "done", "营业", "r1"}}},
      {"banned word",
       [](Settings& s) { s.rules = {rule("b1", "ban", "代购", "{at} 禁止代购")}; },
       [&] { post(kMember, "找我代购"); },
       {{"banned_word", "delete", "done", "代购", "b1"},
        {"banned_word", "warn", "done", "代购", "b1"}}},
      {"link to a host not allowed",
       [](Settings& s) {
         // The record's detail is the host that was refused, without the scheme or the path.
         s.adBlock.enabled = true;
         s.adBlock.recall = true;
         s.adBlock.warn = "{at} 禁止广告";
         s.adBlock.allowDomains = {"ok.com"};
       },
       [&] { post(kMember, "看 https://spam.example.net/x 便宜"); },
       {{"link", "delete", "done", "spam.example.net", ""},
        {"link", "warn", "done", "spam.example.net", ""}}},
      {"link to an allowed host",
       [](Settings& s) {
         // An allowed domain covers its subdomains: shop.ok.com passes because of ok.com, and
         // nothing is recorded.
         s.adBlock.enabled = true;
         s.adBlock.allowDomains = {"ok.com"};
       },
       [&] { post(kMember, "官网 https://shop.ok.com/item/1"); },
       {}},
      {"flood",
       [](Settings& s) {
         // Two messages are allowed in 10 seconds, so the third one trips the check. The three
         // texts differ, which leaves repetition out of it.
         s.antiSpam = {
             .enabled = true, .maxMsgs = 2, .windowSec = 10, .repeatMax = 0, .recall = true};
       },
       [&] {
         for (auto text : {"一", "二", "三"}) post(kMember, text);
       },
       {{"flood", "delete", "done", "10 秒内发了 2 条以上", ""},
        {"flood", "warn", "done", "10 秒内发了 2 条以上", ""}}},
      {"repetition",
       [](Settings& s) {
         // With 100 messages allowed the flood check stays quiet, and the second equal text
         // already reaches repeatMax.
         s.antiSpam = {
             .enabled = true, .maxMsgs = 100, .windowSec = 10, .repeatMax = 2, .recall = true};
       },
       [&] {
         post(kMember, "同样的话");
         post(kMember, "同样的话");
       },
       {{"repeat", "delete", "done", "连续重复发送 2 次", ""},
        {"repeat", "warn", "done", "连续重复发送 2 次", ""}}},
      {"newcomer posting a link",
       [](Settings& s) {
         s.newbie.enabled = true;
         s.newbie.noLinkMinutes = 60;
       },
       [&] {
         ASSERT_TRUE(net().addMember(group, newcomer).has_value());
         // Lets the join be handled before the newcomer posts, as the 60 minutes can only be
         // measured from a known joining time.
         sync();
         post(newcomer, "加我 www.abc.top 领红包");
       },
       {{"newcomer", "delete", "done", "入群 60 分钟内发链接 abc.top", ""},
        {"newcomer", "warn", "done", "入群 60 分钟内发链接 abc.top", ""}}},
      {"blacklisted joiner",
       [](Settings&) {},
       [&] {
         // The entry made here is also what gets this number's join request refused in the next
         // case.
         blacklist(std::stoll(banned));
         ASSERT_TRUE(net().addMember(group, banned).has_value());
       },
       {{"blacklist", "remove", "done", "入群", ""}}},
      {"join request refused",
       [](Settings&) {},
       [&] { answerRequest(banned); },
       {{"join_review", "refuse", "done", "黑名单", ""}}},
      {"join request approved",
       [](Settings& s) { s.joinReview.enabled = true; },
       [&] { answerRequest(asker); },
       {{"join_review", "approve", "done", "无需验证", ""}}},
      {"sweep",
       [](Settings&) {},
       [&] {
         // The usual sender is blacklisted, so this case has to stay behind those in which kMember
         // posts as an ordinary member.
         blacklist(std::stoll(kMember));
         auto rows = timed([&] {
           return sweepBlacklisted(fx->app().accounts, std::stoll(kMember), {},
                                   &fx->app().moderation);
         });
         EXPECT_FALSE(rows.empty());
       },
       {{"sweep", "remove", "done", "", ""}, {"sweep", "remove", "done", "", ""}}},
  };
  for (const auto& c : cases) {
    configure(c.settings);
    c.act();
    sync();
    // fresh() returns what came since the previous round, so a stray record from one case would
    // show up as a mismatch here or in the next one.
    EXPECT_EQ(summary(fresh()), c.expected) << c.what;
  }
}

TEST_F(ModerationTest, ARecordNamesTheGroupTheMemberAndTheMessage) {
  configure([](Settings& s) { s.rules = {rule("b1", "ban", "代购", "{at} 禁止代购")}; });
  // Taken before posting, to give the record's time a lower bound.
  const std::int64_t before = unixMs(fx->clock.now());
  post(kMember, "找我代购 " + std::string(600, 'x'));
  post(kHidden, "代购");
  sync();
  auto records = fresh();
  // Two messages, each with one deletion and one warning.
  ASSERT_EQ(records.size(), 4u);
  auto deletionOf = [&](bool hidden) {
    auto it = std::ranges::find_if(records, [&](const ModerationRecord& r) {
      // True for a record with a LID when hidden is set, and for one without a LID when it is not.
      return r.action == "delete" && r.lid.empty() != hidden;
    });
    EXPECT_NE(it, records.end());
    // A missing record gives an empty one, so the checks that follow fail in the normal way and
    // the end iterator is not dereferenced.
    return it == records.end() ? ModerationRecord{} : *it;
  };
  const ModerationRecord shown = deletionOf(false);
  EXPECT_EQ(shown.gid, std::to_string(gid));
  EXPECT_EQ(shown.group, "店群");
  EXPECT_EQ(shown.member, kMember);
  EXPECT_EQ(shown.memberName, "小明");
  EXPECT_EQ(shown.lid, "");
  EXPECT_GE(shown.at, before);
  // The message has 605 characters and the record keeps the first kModerationTextMax of them,
  // counted as characters and not bytes.
  EXPECT_EQ(runeCount(shown.text), kModerationTextMax);
  EXPECT_TRUE(shown.text.starts_with("找我代购 xxx"));

  // A member known only by a LID is named by it.
  const std::string lid = lidOf(kHidden);
  EXPECT_EQ(deletionOf(true).member, lid);
  EXPECT_EQ(deletionOf(true).lid, lid + "@lid");

  // The JSON form leaves out what is empty.
  nlohmann::json json = toJson(shown);
  for (const char* key : {"lid", "error"}) EXPECT_FALSE(json.contains(key)) << key;
  EXPECT_EQ(json["rule_id"], "b1");
  EXPECT_EQ(json["member_name"], "小明");
}

TEST_F(ModerationTest, HitsAndTodaysCountsComeFromTheRecords) {
  configure([](Settings& s) {
    s.rules = {rule("b1", "ban", "代购", "{at} 禁止代购"), rule("quiet", "reply", "从不", "x")};
  });
  post(kMember, "找我代购");
  post(kHidden, "代购");
  sync();
  ASSERT_TRUE(log().flush().has_value());

  auto hits = nlohmann::json::parse(fx->call("GET", "/api/a/one/rules/hits").body);
  // Two rules were set above. The third entry is the fixture's own "ping" rule, which comes first.
  ASSERT_EQ(hits["hits"].size(), 3u);  // every rule of the settings, in order
  EXPECT_EQ(hits["hits"][0]["rule_id"], "ping");
  const auto& banned = hits["hits"][1];
  EXPECT_EQ(banned["rule_id"], "b1");
  EXPECT_EQ(banned["today"], 2);  // two messages; their warnings are no more hits
  EXPECT_EQ(banned["week"], 2);
  EXPECT_EQ(banned["month"], 2);
  EXPECT_GE(banned["last"].get<std::int64_t>(), unixMs(fx->clock.now()) - 60'000);
  // A rule without hits is still listed, with zeros and without a "last" key.
  EXPECT_EQ(hits["hits"][2],
            nlohmann::json::parse(R"({"rule_id":"quiet","today":0,"week":0,"month":0})"));

  auto today = nlohmann::json::parse(fx->call("GET", "/api/a/one/moderation/today").body);
  // This route counts actions, so the two warnings show here although they are no hits. The
  // fixture's pongs are records as well, so a check of "reply" would have to allow for them.
  EXPECT_EQ(today["delete"], 2);
  EXPECT_EQ(today["warn"], 2);
  EXPECT_EQ(today["remove"], 0);
}

TEST_F(ModerationTest, NewRecordsAreAnnouncedAtMostOncePerSecond) {
  // Subscribes before anything is added, so the first announcement cannot be missed.
  auto stream = fx->app().hub.subscribe();
  auto announced = [&] {
    std::vector<nlohmann::json> events;
    // Empties the stream and keeps the moderation events alone. Each call returns just what
    // arrived since the last, so callers collect the results.
    for (const auto& m : stream->take({})) {
      constexpr std::string_view kHead = "event: moderation\ndata: ";
      if (m->starts_with(kHead)) events.push_back(nlohmann::json::parse(m->substr(kHead.size())));
    }
    return events;
  };
  ModerationRecord r{.gid = "1", .kind = "flood", .action = "delete", .outcome = "done"};
  for (int i = 0; i < 50; ++i) log().add(r);
  std::vector<nlohmann::json> events;
  // The first announcement does not wait for the clock to move. It may cover any part of the 50
  // records, depending on how many had been added by then.
  ASSERT_TRUE(waitFor([&] {
    for (auto& e : announced()) events.push_back(e);
    return !events.empty();
  }));
  // One millisecond short of a full second, so a second announcement must not have come yet.
  fx->clock.advance(999ms);
  for (auto& e : announced()) events.push_back(e);
  EXPECT_EQ(events.size(), 1u);  // what came meanwhile waits for the second
  ASSERT_TRUE(advanceUntil(
      [&] {
        for (auto& e : announced()) events.push_back(e);
        // Summed afresh over all events so far. The counts must add up to 50 with no record left
        // out or announced twice.
        std::int64_t sum = 0;
        for (const auto& e : events) sum += e["count"].get<std::int64_t>();
        return sum == 50;
      },
      10s));
  // One event if the first already covered all 50 records, otherwise two, such as 1 and then 49.
  EXPECT_LE(events.size(), 2u);
  for (const auto& e : events) EXPECT_EQ(e["acc"], "one");
}

TEST_F(ModerationTest, AFailedDeletionIsRecordedWithItsError) {
  // Without admin rights the account cannot delete another member's message, but it can still
  // write to the group, so the warning succeeds.
  ASSERT_TRUE(net().setAdmin(group, std::string(kPhone), false).has_value());
  configure([](Settings& s) { s.rules = {rule("b1", "ban", "代购", "{at} 禁止代购")}; });
  post(kMember, "找我代购");
  sync();
  auto records = fresh();
  EXPECT_EQ(summary(records), (std::vector<Seen>{{"banned_word", "delete", "failed", "代购", "b1"},
                                                 {"banned_word", "warn", "done", "代购", "b1"}}));
  ASSERT_FALSE(records.empty());
  EXPECT_FALSE(records[0].error.empty());
  // The log line and the record must carry the same error text.
  EXPECT_TRUE(fx->logs.contains("撤回失败：" + records[0].error));
}

TEST_F(ModerationTest, ASpentBudgetDropsRepliesOnRecordWhileModerationGoesThrough) {
  configure([](Settings& s) {
    // Appends to the rules already in the settings, where most other tests replace the list.
    s.rules.push_back(rule("r1", "reply", "营业", "9 点开门"));
    s.rules.push_back(rule("b1", "ban", "代购", "{at} 禁止代购"));
    s.sendBudget.groupPerHour = 5;
  });
  account().governor.setLinkedAt(std::nullopt);  // no warm-up
  SendGovernor& governor = account().governor;
  // Uses up the hour's five group messages by asking the governor for admission, without sending
  // anything. The clock stands still meanwhile, so all five count within the same hour.
  while (governor.state(account().sendBudget(), fx->clock.now()).groupHour < 5) {
    (void)governor.admit(SendPriority::Moderation, SendChannel::Group, account().sendBudget(),
                         fx->clock.now());
  }
  const std::size_t before = said().size();
  post(kMember, "找我代购");
  // The budget is spent at this point, and the deletion and its warning go out all the same.
  ASSERT_TRUE(waitSaid(before + 1));
  EXPECT_EQ(revoked(), 1u);
  post(kMember, "几点营业");

  std::vector<ModerationRecord> records;
  ASSERT_TRUE(advanceUntil(
      [&] {
        // Records may arrive over several rounds and fresh() returns each one once, so they are
        // gathered here until all three are in.
        for (auto& r : fresh()) records.push_back(std::move(r));
        return records.size() >= 3;
      },
      1min, 100ms));
  EXPECT_EQ(summary(records), (std::vector<Seen>{{"banned_word", "delete", "done", "代购", "b1"},
                                                 {"banned_word", "warn", "done", "代购", "b1"},
                                                 {"reply", "reply", "failed", "营业", "r1"}}));
  // Only the beginning of the reason is compared, up to the comma after the spent quota of 5.
  EXPECT_TRUE(records.back().error.starts_with("本小时群消息额度（5 条）已用完，"))
      << records.back().error;
  EXPECT_EQ(said().size(), before + 1);  // the warning, no reply
  // The notice that replies are held back must appear exactly once.
  EXPECT_EQ(std::ranges::count_if(fx->logs.lines(),
                                  [](const std::string& line) {
                                    return line.find("自动回复和欢迎语到那时不再发送") !=
                                           std::string::npos;
                                  }),
            1);
  // A reply dropped for the budget is on record as failed, but it must not be logged as an
  // ordinary sending failure.
  EXPECT_FALSE(fx->logs.contains("自动回复失败"));
}

TEST_F(ModerationTest, UnlinkingKeepsTheLog) {
  configure([](Settings& s) { s.rules = {rule("r1", "reply", "营业", "9 点开门")}; });
  post(kMember, "几点营业");
  sync();
  ASSERT_EQ(fresh().size(), 1u);
  ASSERT_EQ(fx->call("POST", "/api/a/one/unlink").status, 200);
  // Unlinking has finished when the account is back to asking for a QR code. The log is queried
  // after that, when a clean-up would already have removed it.
  ASSERT_TRUE(advanceUntil([&] { return account().status().state == "qr"; }, 5min));
  auto page = log().query({});
  ASSERT_TRUE(page.has_value());
  EXPECT_FALSE(page->records.empty());
}

// A store of its own over a temporary folder, filled with records.
class ModerationStoreTest : public ::testing::Test {
 protected:
  ModerationStoreTest()
      : runtime(clock),
        store(moderationLogPath(dir.path(), "one"), "", log, runtime, runtime.work) {}
  // Stops the runtime while the store still exists. Members go in reverse order, store first, so a
  // write still waiting in the runtime could otherwise run on a destroyed store.
  ~ModerationStoreTest() override { runtime.stop(); }

  // Fills in a fixed member and the outcome "done". Tests that need other values change the
  // returned record before adding it.
  static ModerationRecord record(std::int64_t at, std::string gid, std::string kind,
                                 std::string action, std::string text) {
    return ModerationRecord{.at = at,
                            .gid = std::move(gid),
                            .member = "8613700000001",
                            .kind = std::move(kind),
                            .action = std::move(action),
                            .outcome = std::string(kOutcomeDone),
                            .text = std::move(text)};
  }

  TempDir dir;
  ManualClock clock{SysTime(std::chrono::seconds(1'772'000'000))};
  Log log{clock, [](std::string_view) {}};
  Runtime runtime;
  ModerationLog store;
};

TEST_F(ModerationStoreTest, FiltersAndCursorPagesCoverEveryRecordOnce) {
  const std::int64_t t0 = 1'770'000'000'000;
  for (int i = 0; i < 250; ++i) {
    // The remainders of i fix the counts expected below: odd numbers go to group 11, multiples of
    // 5 are deleted links, and multiples of 7 have failed.
    auto r = record(t0 + i * 1000, i % 2 ? "11" : "22", i % 5 ? "reply" : "link",
                    i % 5 ? "reply" : "delete", fmt::format("第{}条 Price 100%", i));
    if (i % 7 == 0) {
      r.outcome = std::string(kOutcomeFailed);
      r.error = "未连接";
    }
    if (i == 3) r.member = "8613700000002";
    store.add(std::move(r));
  }
  ASSERT_TRUE(store.flush().has_value());

  // Three pages of 100, 100 and 50, newest first, the last without a cursor.
  std::vector<std::int64_t> ids;
  ModerationFilter filter;
  std::vector<std::size_t> sizes;
  // Each page's cursor becomes the next query's upper bound. The last page has none, which ends
  // the loop.
  for (;;) {
    auto page = store.query(filter);
    ASSERT_TRUE(page.has_value());
    sizes.push_back(page->records.size());
    for (const auto& r : page->records) ids.push_back(r.id);
    if (!page->next) break;
    filter.before = page->next;
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
  EXPECT_TRUE(std::ranges::is_sorted(ids, std::greater<>()));
  // As many different ids as records were added: none was skipped or repeated where one page meets
  // the next.
  EXPECT_EQ(std::set<std::int64_t>(ids.begin(), ids.end()).size(), 250u);

  auto count = [&](ModerationFilter f) {
    // Raises the limit above the default of 100, so that all 250 records fit on one page and its
    // size is the full count.
    f.limit = kModerationPageMax;
    auto page = store.query(f);
    EXPECT_TRUE(page.has_value());
    return page ? page->records.size() : 0;
  };
  // The start time is inclusive and the end exclusive: from second 200 there are 50 records, and
  // before second 10 there are 10. "Together" matches the multiples of 10 from 100 to 240, which
  // is 15. As a wildcard, the underscore would have found the ten one-digit numbers.
  struct Case {
    std::string_view what;
    ModerationFilter filter;
    std::size_t records;
  } cases[] = {
      {"group", {.gid = "11"}, 125},
      {"member", {.member = "8613700000002"}, 1},
      {"kind", {.kind = "link"}, 50},
      {"action", {.action = "delete"}, 50},
      {"outcome", {.outcome = "failed"}, 36},
      {"since", {.since = t0 + 200'000}, 50},
      {"until", {.until = t0 + 10'000}, 10},
      {"text in Chinese", {.text = "第12条"}, 1},
      {"text in any letter case", {.text = "PRICE"}, 250},
      {"a percent sign is no wildcard", {.text = "0%"}, 250},
      {"an underscore is no wildcard", {.text = "第_条"}, 0},
      {"together", {.gid = "22", .kind = "link", .since = t0 + 100'000}, 15},
  };
  for (const auto& c : cases) EXPECT_EQ(count(c.filter), c.records) << c.what;
}

TEST_F(ModerationStoreTest, PruningKeepsNinetyDays) {
  const std::int64_t now = unixMs(clock.now());
  const std::int64_t day = 24 * 3600 * 1000;
  for (std::int64_t age : {91, 90, 89, 1}) {
    // The 90-day record is made one second younger than the limit and has to stay. Of the four,
    // the 91-day one alone goes.
    store.add(record(now - age * day - (age == 90 ? -1000 : 0), "11", "reply", "reply", "x"));
  }
  ASSERT_TRUE(store.flush().has_value());
  ASSERT_TRUE(store.prune(clock.now()).has_value());
  auto page = store.query({});
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->records.size(), 3u);
}

TEST_F(ModerationStoreTest, PruningKeepsTheNewestTwoHundredThousandInAPrivateFile) {
  const std::int64_t now = unixMs(clock.now());
  const std::int64_t total = kModerationKeptRows + 10;
  for (std::int64_t i = 0; i < total; ++i) {
    // The times are one millisecond apart and end just before now, so the age limit removes
    // nothing and the row limit is tested by itself.
    store.add(record(now - (total - i), "11", "reply", "reply", "x"));
    // Writes whenever kModerationPendingMax records are waiting, so the pending ones do not grow
    // beyond that number.
    if ((i + 1) % std::int64_t(kModerationPendingMax) == 0) {
      ASSERT_TRUE(store.flush().has_value());
    }
  }
  ASSERT_TRUE(store.flush().has_value());
  ASSERT_TRUE(store.prune(clock.now()).has_value());
  auto newest = store.query({.limit = 1});
  ASSERT_TRUE(newest.has_value());
  ASSERT_EQ(newest->records.size(), 1u);
  const std::int64_t last = newest->records[0].id;
  // Below the oldest kept record nothing is left.
  auto oldest =
      store.query({.before = last - kModerationKeptRows + 2, .limit = kModerationPageMax});
  // The cursor is exclusive. With 200000 rows kept and a last id of 200010, the query asks for ids
  // below 12 and must find 11 alone, the oldest one kept.
  ASSERT_TRUE(oldest.has_value());
  ASSERT_EQ(oldest->records.size(), 1u);
  EXPECT_EQ(oldest->records[0].id, last - kModerationKeptRows + 1);

  namespace fs = std::filesystem;
  for (const char* suffix : {"", "-wal"}) {
    fs::path file = store.path;
    // Appends to the file name itself, where /= would add a path component. The write-ahead file
    // holds records too, so it needs the same owner-only permissions.
    file += suffix;
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << file;
  }
}

TEST_F(ModerationStoreTest, ADatabaseWithDamagedPagesIsMovedAsideAndStartedAnew) {
  namespace fs = std::filesystem;
  const fs::path file = dir / "moderation-two.db";
  // Each log has a runtime of its own that stops before the log goes, as the
  // program's does: a write the log armed must not run on a log that is gone.
  {
    Runtime own(clock);
    ModerationLog first(file, "", log, own, own.work);
    // Enough records to make the file longer than the three blocks of 4096 bytes used below.
    for (int i = 0; i < 2000; ++i) first.add(record(i, "11", "reply", "reply", "第一批"));
    ASSERT_TRUE(first.flush().has_value());
    own.stop();
  }
  // The header stays; the pages after it are overwritten.
  std::string bytes = readText(file);
  // Guards the fill that follows, which would otherwise write past the end of the string.
  ASSERT_GT(bytes.size(), 3 * 4096u);
  std::fill(bytes.begin() + 4096, bytes.begin() + 3 * 4096, '\x5a');
  writeText(file, bytes);

  Runtime later(clock);
  ModerationLog again(file, "", log, later, later.work);
  auto page = again.query({});
  // The damage must not reach the caller: the query succeeds on a new, empty database.
  ASSERT_TRUE(page.has_value()) << page.error().text;
  EXPECT_TRUE(page->records.empty());
  std::size_t copies = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    // Adds 1 for each matching name, as the bool converts to a number.
    copies += e.path().filename().string().starts_with("moderation-two.db.corrupt-");
  }
  EXPECT_EQ(copies, 1u);
  // The new database has to take records as well, not just answer queries.
  again.add(record(1, "11", "reply", "reply", "新的"));
  ASSERT_TRUE(again.flush().has_value());
  EXPECT_EQ(again.query({})->records.size(), 1u);
  later.stop();
}

TEST_F(ModerationStoreTest, RuleHitsCountTheFirstActionOfEachTrigger) {
  const SysTime now = clock.now();
  const std::int64_t ms = unixMs(now);
  const std::int64_t day = 24 * 3600 * 1000;
  auto hit = [&](std::string ruleId, std::int64_t at, bool first = true) {
    auto r = record(at, "11", "banned_word", first ? "delete" : "warn", "x");
    r.ruleId = std::move(ruleId);
    // Hits are counted by this flag and not by the action, so a message that is both deleted and
    // warned about counts once.
    r.hit = first;
    store.add(std::move(r));
  };
  hit("b1", ms - 1000);
  hit("b1", ms - 1000, false);  // the warning of the same message
  hit("b1", ms - 3 * day);
  hit("b1", ms - 20 * day);
  hit("r2", ms - 40 * day);
  // Has no rule id and therefore must not appear among the hits.
  store.add(record(ms, "11", "flood", "delete", "x"));
  ASSERT_TRUE(store.flush().has_value());
  // The second argument is where today begins, here an hour ago, so the record from one second ago
  // falls within it.
  auto hits = store.ruleHits(now, now - std::chrono::hours(1));
  ASSERT_TRUE(hits.has_value());
  ASSERT_EQ(hits->size(), 2u);
  // Sorted by id first, so the checks below do not depend on the order in which the store returns
  // the rules.
  std::ranges::sort(*hits, {}, &RuleHits::ruleId);
  EXPECT_EQ((*hits)[0].ruleId, "b1");
  EXPECT_EQ((*hits)[0].today, 1);
  // The hits of b1 are one second, 3 days and 20 days old, which gives 1 for today, 2 for the week
  // and 3 for the month.
  EXPECT_EQ((*hits)[0].week, 2);
  EXPECT_EQ((*hits)[0].month, 3);
  EXPECT_EQ((*hits)[0].last, ms - 1000);
  // At 40 days r2 is outside all three periods, but it is still listed with the time of its last
  // hit.
  EXPECT_EQ((*hits)[1].month, 0);
  EXPECT_EQ((*hits)[1].last, ms - 40 * day);
}

TEST(ModerationRoutes, BadFiltersAreRefusedWithWhatIsWrong) {
  AppFixture fx(std::vector<AccountDef>{{"one", "店铺"}});
  fx.start();
  // Each query has one bad value, so the message shows which check refused it. The limit is tried
  // just outside both ends, at 0 and at 501.
  struct Case {
    std::string_view query;
    std::string_view error;
  } cases[] = {
      {"group=abc", "群号格式不正确"},
      {"group=-5", "群号格式不正确"},
      {"member=12x", "成员号码格式不正确"},
      {"kind=mute", "未知的记录类型：mute"},
      {"action=ban", "未知的处理动作：ban"},
      {"outcome=ok", "处理结果只能是 done 或 failed"},
      {"since=yesterday", "开始时间格式不正确"},
      {"until=-1", "结束时间格式不正确"},
      {"limit=0", "每页条数应为 1 到 500"},
      {"limit=501", "每页条数应为 1 到 500"},
      {"before=x", "翻页位置无效"},
  };
  for (const auto& c : cases) {
    auto reply = fx.call("GET", fmt::format("/api/a/one/moderation?{}", c.query));
    EXPECT_EQ(reply.status, 400) << c.query;
    EXPECT_EQ(nlohmann::json::parse(reply.body, nullptr, false).value("error", ""), c.error)
        << c.query;
  }
  // The largest limit allowed, together with a percent-encoded Chinese search text, must be
  // accepted.
  auto empty = fx.call("GET", "/api/a/one/moderation?group=123&limit=500&q=%E4%BB%A3");
  EXPECT_EQ(empty.status, 200);
  // No matches still give the "records" array, and there is no cursor key without a next page.
  EXPECT_EQ(nlohmann::json::parse(empty.body), nlohmann::json::parse(R"({"records":[]})"));
  auto today = fx.call("GET", "/api/a/one/moderation/today");
  EXPECT_EQ(nlohmann::json::parse(today.body),
            nlohmann::json::parse(
                R"({"reply":0,"delete":0,"warn":0,"remove":0,"refuse":0,"approve":0})"));
  EXPECT_EQ(fx.call("GET", "/api/a/nobody/moderation").status, 404);
}

// Python's csv module reads the download (BOM required) and writes every cell
// back quoted; reading that back gives the records' values, guarded where a
// spreadsheet would run them.
TEST(ModerationRoutes, TheCsvFileRoundTripsThroughPythonsCsvModule) {
  // The file shows local times, so the zone is fixed before the application starts.
  TzGuard tz("UTC0");
  AppFixture fx(std::vector<AccountDef>{{"one", "店铺"}});
  fx.start();
  ModerationLog& log = *fx.app().moderation.find("one");
  const std::int64_t at = unixMs(fx.clock.now());
  // Gathers what is hard on a CSV writer: a comma, quotes, a line break of each kind inside a
  // cell, and a name that a spreadsheet would run as a formula.
  log.add(ModerationRecord{.at = at,
                           .gid = "11",
                           .group = "家长群, 一班",
                           .member = "8613700000001",
                           .memberName = "=HYPERLINK(\"x\")",
                           .kind = "banned_word",
                           .ruleId = "b1",
                           .detail = "代购",
                           .action = "delete",
                           .outcome = std::string(kOutcomeFailed),
                           .error = "不是管理员",
                           .text = "你好，\"世界\"\r\n第二行\n@所有人"});
  // Has another kind, so the filtered download must leave it out.
  log.add(ModerationRecord{.at = at,
                           .gid = "22",
                           .kind = "flood",
                           .action = "warn",
                           .outcome = std::string(kOutcomeDone),
                           .text = "-1"});
  ASSERT_TRUE(log.flush().has_value());

  auto reply = fx.call("GET", "/api/a/one/moderation.csv?kind=banned_word");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("Content-Type"), "text/csv; charset=utf-8");
  // Only the beginning of the file name is compared, up to the account's id.
  EXPECT_TRUE(
      reply.header("Content-Disposition").starts_with("attachment; filename=\"moderation-one-"));

  const test::PythonCsv python = test::rewriteWithPythonCsv(reply.body);
  ASSERT_TRUE(python.ok) << python.text;
  std::vector<std::vector<std::string>> rows;
  for (const auto& record : readCsv(python.text)) rows.push_back(record.cells);
  const SysTime when = fromUnixMs(at);
  // The codes come out as Chinese labels. The name starting with "=" gets an apostrophe in front,
  // while the "@" stays as it is because it does not begin its cell.
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{
                      {"时间", "群号", "群名", "号码", "成员", "LID", "类型", "规则", "详情",
                       "处理", "结果", "错误", "内容"},
                      {localDate(when) + " " + localTimeOfDay(when), "11", "家长群, 一班",
                       "8613700000001", "'=HYPERLINK(\"x\")", "", "违规词", "b1", "代购", "撤回",
                       "失败", "不是管理员", "你好，\"世界\"\r\n第二行\n@所有人"}}));

  // Without a filter, both; a bad filter is refused as in the list.
  EXPECT_EQ(readCsv(fx.call("GET", "/api/a/one/moderation.csv").body).size(), 3u);
  EXPECT_EQ(fx.call("GET", "/api/a/one/moderation.csv?outcome=x").status, 400);
}

}  // namespace
}  // namespace bw::test
