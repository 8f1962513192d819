// The automation's decision path under a realistic load: 10 accounts, each with
// 50 managed groups of 500 active members, 50 keyword rules (contains, exact
// and regular expressions, some limited to groups, some "ban"), protection
// (blacklist, newcomer clock, advertising, flooding) and lead capture on, and a
// 10,000-entry blacklist. Frames are handed to onEvent one after the other on
// this thread; the actions it decides on are counted and handed on, but the
// runtime is stopped first, so nothing is deleted, removed or sent.
//   msgs_per_s_per_core   messages decided per second of this thread's CPU time
//   p50_us, p99_us        time of one decision
//   effects               actions decided (deletions, warnings, replies, removals, leads)
//   bytes_per_group       heap the automation's tables hold per managed group once
//                         every member has joined and spoken
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "automation/automation.hpp"
#include "core/tokens.hpp"
#include "settings/normalize.hpp"

namespace {

using namespace bw;

constexpr int kAccounts = 10;
constexpr int kGroups = 50;
constexpr int kMembers = 500;
constexpr int kRules = 50;
constexpr int kBlacklisted = 10000;
// Members take 8613700000000 to 8613700000499 and blacklisted numbers 8615000000000 to
// 8615000009999, so the two ranges stay apart and no ordinary member is on the blacklist.
constexpr std::int64_t kFirstMember = 8613700000000;
constexpr std::int64_t kFirstBlacklisted = 8615000000000;

// Unlike a wall clock, this leaves out time when the thread is not running and work done on other
// threads.
double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// This is a figure for the whole process, so only the difference of two readings, with nothing
// unrelated allocated in between, says anything about the tables.
std::size_t heapInUse() { return mallinfo2().uordblks; }

// Account 3, group 7 gives 1003007. Numbers stay distinct across accounts while an account has at
// most 1000 groups.
std::int64_t groupOf(int account, int g) { return 1000000 + account * 1000 + g; }

Settings accountSettings(int account) {
  Settings s = defaultSettings();
  for (int g = 0; g < kGroups; ++g) s.managedGroups.push_back(groupOf(account, g));
  for (int i = 0; i < kRules; ++i) {
    Rule r;
    r.id = fmt::format("r{}", i);
    // Of the 50 rules, 16 and 33 are disabled.
    r.enabled = i % 17 != 16;
    // Rules 9, 19, 29, 39 and 49 are the "ban" rules. Each also has i % 5 == 4, so every ban rule
    // is limited to two groups by the line that sets r.groups.
    r.type = i % 10 == 9 ? "ban" : "reply";
    r.recall = true;
    switch (i % 3) {
      case 0:
        r.match = "contains";
        r.keyword = fmt::format("关键词{}", i);
        break;
      case 1:
        r.match = "exact";
        r.keyword = fmt::format("exact{}", i);
        break;
      default:
        r.match = "regex";
        r.keyword = fmt::format("^价格{}\\d*$", i);
    }
    // This literal does not go through fmt::format, so {name} and {at} stay in the rule's text as
    // they are.
    r.reply = "亲，{name}，---\n这是第一种回答\n---\n这是第二种回答 {at}";
    // The second index wraps: rule 49 gets groups 49 and 0.
    if (i % 5 == 4) r.groups = {groupOf(account, i % kGroups), groupOf(account, (i + 1) % kGroups)};
    s.rules.push_back(std::move(r));
  }
  s.autoReplyCooldown = 5;
  s.whitelist = {kFirstMember + 1, kFirstMember + 2};
  s.antiSpam.enabled = true;
  s.adBlock.enabled = true;
  s.adBlock.forward = true;
  s.adBlock.allowDomains = {"ok.com", "example.org"};
  s.newbie.enabled = true;
  s.welcome.enabled = true;
  s.leads =
      LeadCfg{.enabled = true,
              .keywords = {"报价", "多少钱", "price", "怎么买", "批发", "代理", "优惠", "包邮"},
              .notifyQQ = 0,
              .onlyManaged = true,
              .cooldownMin = 10};
  (void)normalizeSettings(s, false, std::chrono::system_clock::now());
  return s;
}

// Many texts are tied to accountSettings by number. "价格2099" fits the patterns of rules 2 and 20;
// "价格14" fits only rule 14, which is limited to groups 14 and 15; "关键词39" contains the keywords of
// rules 3 and 39. Changing the rule formulas changes what these texts hit. The last entry is
// deliberately invalid UTF-8: \xff and \xfe never occur in it, and \xc3 lacks its second byte.
const std::vector<std::string> kTexts = {
    "今天天气不错，大家出去走走",
    "有人吗？",
    "谢谢老板，已经收到了",
    "明天几点开会？",
    "哈哈哈哈哈哈",
    "这个群里有没有人知道附近哪家店的早餐比较好吃，我刚搬过来，对这一片还不太熟悉，"
    "想找个地方每天早上吃点热乎的东西，最好是有豆浆油条的那种老店",
    "关键词12 是什么意思",
    "exact13",
    "价格14",
    "价格2099",
    "关键词39 违规",
    "看看这个 https://spam.example.net/abc?x=1 很便宜",
    "加我 www.abc.top 领红包",
    "官网 https://shop.ok.com/item/1",
    "[CQ:contact]",
    "[CQ:forward] 转发的聊天记录",
    "[CQ:image] 看图",
    "[CQ:at,qq=8613700000003] 你好",
    "请问报价多少",
    "How much is the PRICE?",
    "\xff\xfe 坏的编码 \xc3",
};

// The App is built on a reference to the clock, so the clock is declared first and destroyed after
// it; holding it by pointer keeps its address when a Load is moved. The Account pointers in both
// lists belong to the App and must not be used once it is gone.
struct Load {
  std::unique_ptr<RealClock> clock = std::make_unique<RealClock>();
  std::unique_ptr<App> app;
  std::filesystem::path root;
  std::vector<std::pair<Account*, Frame>> frames;
  std::vector<std::pair<Account*, Frame>> joins;
};

// Every message carries the same messageID, whose quotation marks are part of the value.
Frame message(std::int64_t group, std::int64_t user, const std::string& text, std::string role) {
  Frame f;
  f.postType = "message";
  f.messageType = "group";
  f.groupID = group;
  f.userID = user;
  f.messageID = "\"123@g.us|8613700000000@s.whatsapp.net|ABCDEF\"";
  f.rawMessage = text;
  f.sender.role = std::move(role);
  f.sender.nickname = "群友";
  return f;
}

Load makeLoad() {
  Load load;
  load.root = std::filesystem::temp_directory_path() / ("bw-auto-bench-" + randToken(6));
  std::filesystem::create_directories(load.root / "data");
  AppOptions options;
  options.root = load.root;
  for (int i = 0; i < kAccounts; ++i)
    options.config.accounts.push_back({fmt::format("a{}", i), ""});
  options.config.panel = {"127.0.0.1", 0, "password", "token"};
  options.logSink = [](std::string_view) {};
  options.secretKeyFile = load.root / "secret.key";
  load.app = std::make_unique<App>(*load.clock, std::move(options));
  App& app = *load.app;
  (void)app.global.updateGlobal([](Global& g) -> Result<void> {
    // Filled before any frame is handed over, so every decision runs against the full list.
    for (int i = 0; i < kBlacklisted; ++i) g.blacklist.push_back({kFirstBlacklisted + i, "", 1});
    return {};
  });
  // Nothing the automation decides reaches WhatsApp: every action is refused.
  app.runtime.stop();

  // The fixed seed makes runs of one build use the same frames; adding or reordering a draw below
  // changes the whole sequence.
  std::mt19937 dice(7);
  for (int a = 0; a < kAccounts; ++a) {
    Account& account = *app.accounts.find(fmt::format("a{}", a));
    (void)account.setSettings(accountSettings(a));
    // This makes 10 × 50 × 500 = 250,000 joins, one for each member of each group.
    for (int g = 0; g < kGroups; ++g) {
      for (int m = 0; m < kMembers; ++m) {
        Frame join;
        join.postType = "notice";
        join.noticeType = "group_increase";
        join.groupID = groupOf(a, g);
        join.userID = kFirstMember + m;
        load.joins.emplace_back(&account, std::move(join));
      }
    }
  }
  std::uniform_int_distribution<int> pickAccount(0, kAccounts - 1), pickGroup(0, kGroups - 1),
      pickMember(0, kMembers - 1), pickText(0, int(kTexts.size()) - 1), percent(0, 99),
      pickBlack(0, kBlacklisted - 1);
  for (int i = 0; i < 200000; ++i) {
    int a = pickAccount(dice);
    Account* account = app.accounts.find(fmt::format("a{}", a));
    std::int64_t group = groupOf(a, pickGroup(dice));
    int p = percent(dice);
    // p is 0 to 99: 0 (1%) picks a blacklisted number, 1 and 2 (2%) pick member 7, the rest pick
    // evenly among all members. Member 7 thus sends about 4,000 of the 200,000 messages, some 8
    // per group.
    std::int64_t user = p == 0  ? kFirstBlacklisted + pickBlack(dice)
                        : p < 3 ? kFirstMember + 7  // a member who floods
                                : kFirstMember + pickMember(dice);
    // The role is drawn for each frame, not for each member, so one user can be "admin" in one
    // message and "member" in the next.
    std::string role = percent(dice) < 2 ? "admin" : "member";
    load.frames.emplace_back(account, message(group, user, kTexts[pickText(dice)], role));
  }
  return load;
}

void BM_AutomationDecisions(benchmark::State& state) {
  Load load = makeLoad();
  Automation& automation = *load.app->automation;

  // Read only after makeLoad has allocated the settings, blacklist and frame lists, so these do
  // not count towards bytes_per_group.
  const std::size_t heapBefore = heapInUse();
  // Joins come before the first messages, so each member has entered the group before speaking
  // there.
  for (auto& [account, frame] : load.joins) automation.onEvent(*account, frame);
  for (int a = 0; a < kAccounts; ++a) {
    Account& account = *load.app->accounts.find(fmt::format("a{}", a));
    for (int g = 0; g < kGroups; ++g) {
      for (int m = 0; m < kMembers; ++m) {
        automation.onEvent(account, message(groupOf(a, g), kFirstMember + m, "大家好", "member"));
      }
    }
  }
  const std::size_t heapAfter = heapInUse();

  std::vector<double> micros;
  // Room for exactly one pass of the frames, so the vector does not reallocate while decisions are
  // being timed.
  micros.reserve(load.frames.size());
  double cpu = 0;
  std::size_t decided = 0;
  for (auto _ : state) {
    double cpuStart = threadCpuSeconds();
    for (auto& [account, frame] : load.frames) {
      auto start = std::chrono::steady_clock::now();
      automation.onEvent(*account, frame);
      micros.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
              .count());
    }
    // The CPU total covers the whole loop, including the clock reads and push_back around each
    // decision, which the single timings mostly leave out.
    cpu += threadCpuSeconds() - cpuStart;
    decided += load.frames.size();
  }
  // The percentiles are read by position and need sorted times: with 200,000 of them, p50 is index
  // 100,000 and p99 index 198,000.
  std::sort(micros.begin(), micros.end());
  std::uint64_t effects = 0;
  // No earlier reading is subtracted, so whatever was counted during the joins and greetings is
  // part of the sum.
  for (const auto& account : load.app->accounts.all()) effects += automation.effectsAsked(*account);

  state.counters["msgs_per_s_per_core"] = double(decided) / cpu;
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.counters["effects"] = double(effects);
  // Both readings are unsigned, so the comparison keeps a shrunken heap from wrapping to a huge
  // number; it gives 0 instead.
  state.counters["bytes_per_group"] =
      double(heapAfter > heapBefore ? heapAfter - heapBefore : 0) / (kAccounts * kGroups);

  // The App goes before its folder is deleted, so it cannot still be using files there. From here
  // on, `automation` and the Account pointers in the frames are dangling.
  load.app.reset();
  std::filesystem::remove_all(load.root);
}

// One iteration is already 200,000 decisions. A second would replay the same frames against tables
// and cooldowns the first had changed, and so measure a different state.
BENCHMARK(BM_AutomationDecisions)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
