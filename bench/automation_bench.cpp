// The automation under a realistic load: 10 accounts with 50 keyword rules each
// (contains, exact and regular expressions, some limited to groups, some
// "ban"), protection (blacklist, newcomer clock, advertising, flooding), lead
// capture and a 10,000-entry blacklist. Two modes:
//
// BM_AutomationDecisions: 50 managed groups of 500 active members per account.
// Frames are handed to onEvent one after the other on this thread; the actions
// it decides on are counted and handed on, but the runtime is stopped first,
// so nothing is deleted, removed or sent.
//   msgs_per_s_per_core   messages decided per second of this thread's CPU time
//   p50_us, p99_us        time of one decision
//   effects               actions decided (deletions, warnings, replies, removals, leads)
//   bytes_per_group       heap the automation's tables hold per managed group once
//                         every member has joined and spoken
//
// BM_AutomationActions/<leads>: the same decisions on accounts linked to the
// simulated network (5 managed groups of 500 members each, the real clock),
// and the actions run: lead records and their file, deletions, removals,
// replies and warnings at the send gates (which start one every 1.5 s, as in
// production). Lead capture on (1) or off (0). The figures cover feeding the
// messages until every action decided has run (sends that still wait their
// turn then are left to the gate):
//   cpu_us_per_msg        CPU time of the whole process per message
//   leads, deletions, removals   what the actions did
//   sends_started         replies and warnings that had their turn at a gate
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

#include <sys/resource.h>

#include <thread>

#include "app/app.hpp"
#include "automation/automation.hpp"
#include "automation/leads.hpp"
#include "connection/directory.hpp"
#include "core/tokens.hpp"
#include "settings/normalize.hpp"
#include "sim_app.hpp"
#include "wa/sim/network.hpp"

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

double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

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

Settings accountSettings(int account, bool leads = true,
                         const std::vector<std::int64_t>& groups = {}) {
  Settings s = defaultSettings();
  if (groups.empty()) {
    for (int g = 0; g < kGroups; ++g) s.managedGroups.push_back(groupOf(account, g));
  } else {
    s.managedGroups = groups;
  }
  for (int i = 0; i < kRules; ++i) {
    Rule r;
    r.id = fmt::format("r{}", i);
    r.enabled = i % 17 != 16;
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
    r.reply = "亲，{name}，---\n这是第一种回答\n---\n这是第二种回答 {at}";
    if (i % 5 == 4) {
      const auto& in = s.managedGroups;
      r.groups = {in[std::size_t(i) % in.size()], in[std::size_t(i + 1) % in.size()]};
    }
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
      LeadCfg{.enabled = leads,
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

constexpr int kActionGroups = 5;
constexpr int kActionMessages = 20000;

std::string accountPhone(int a) { return fmt::format("86138001380{:02}", a); }

// Ten accounts linked to the simulated network, each admin of its own groups,
// whose members are the same 500 phones.
class LinkedLoad {
 public:
  explicit LinkedLoad(bool leads)
      : root_(std::filesystem::temp_directory_path() / ("bw-auto-actions-" + randToken(6))) {
    std::filesystem::create_directories(root_ / "data");
    AppOptions options = bench::simulatedAppOptions(root_, kAccounts, net_);
    app = std::make_unique<App>(clock_, std::move(options));
    (void)app->global.updateGlobal([](Global& g) -> Result<void> {
      for (int i = 0; i < kBlacklisted; ++i) g.blacklist.push_back({kFirstBlacklisted + i, "", 1});
      return {};
    });
    for (int m = 0; m < kMembers; ++m) {
      wa::sim::PhoneSpec phone;
      phone.number = std::to_string(kFirstMember + m);
      phone.pushName = "群友";
      (void)net_->addPhone(phone);
    }
    for (int a = 0; a < kAccounts; ++a) {
      wa::sim::PhoneSpec phone;
      phone.number = accountPhone(a);
      phone.account = fmt::format("a{}", a);
      (void)net_->addPhone(phone);
      for (int g = 0; g < kActionGroups; ++g) {
        wa::sim::GroupSpec group;
        group.subject = fmt::format("群 {}-{}", a, g);
        group.creator = std::to_string(kFirstMember);
        group.members.push_back({accountPhone(a), true, false});
        for (int m = 0; m < kMembers; ++m) {
          group.members.push_back({std::to_string(kFirstMember + m), false, false});
        }
        wa::Jid jid = wa::makeJid(net_->createGroup(group).value(), wa::kGroupServer);
        groups[a].emplace_back(groupNumber(jid), jid);
      }
    }
    app->start();
    for (int a = 0; a < kAccounts; ++a) {
      Account& account = *app->accounts.find(fmt::format("a{}", a));
      waitUntil([&] { return account.status().qr; });
      (void)net_->scanQr(account.id);
      waitUntil([&] { return account.status().connected; });
      std::vector<std::int64_t> managed;
      for (const auto& [gid, jid] : groups[a]) managed.push_back(gid);
      (void)account.setSettings(accountSettings(a, leads, managed));
      for (std::int64_t gid : managed) (void)groupInfo(account, gid, true);
    }
  }
  ~LinkedLoad() {
    app.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  static void waitUntil(const std::function<bool()>& ready) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ready() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Until the work pool has had nothing to do for a while: every action
  // decided has run (sends waiting at their gate hold no work).
  void waitForActions() {
    int quiet = 0;
    while (quiet < 20) {
      quiet = app->runtime.work.idle() ? quiet + 1 : 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::size_t logged(std::string_view kind, std::string_view value = {}) const {
    std::size_t n = 0;
    for (const auto& e : net_->netLog()) n += e.kind == kind && (value.empty() || e.value == value);
    return n;
  }

  std::unique_ptr<App> app;
  std::vector<std::pair<std::int64_t, wa::Jid>> groups[kAccounts];

 private:
  std::filesystem::path root_;
  RealClock clock_;
  wa::sim::Network* net_ = nullptr;
};

void BM_AutomationActions(benchmark::State& state) {
  const bool leads = state.range(0) != 0;
  LinkedLoad load(leads);
  Automation& automation = *load.app->automation;
  std::mt19937 dice(7);
  std::uniform_int_distribution<int> pickAccount(0, kAccounts - 1), pickGroup(0, kActionGroups - 1),
      pickMember(0, kMembers - 1), pickText(0, int(kTexts.size()) - 1), percent(0, 99),
      pickBlack(0, kBlacklisted - 1);
  std::vector<std::pair<Account*, Frame>> frames;
  for (int i = 0; i < kActionMessages; ++i) {
    int a = pickAccount(dice);
    const auto& [gid, jid] = load.groups[a][std::size_t(pickGroup(dice))];
    int p = percent(dice);
    std::int64_t user = p == 0  ? kFirstBlacklisted + pickBlack(dice)
                        : p < 3 ? kFirstMember + 7
                                : kFirstMember + pickMember(dice);
    Frame f = message(gid, user, kTexts[std::size_t(pickText(dice))],
                      percent(dice) < 2 ? "admin" : "member");
    // An id that names the real chat and sender, so deleting it works.
    f.messageID = fmt::format("\"{}|{}@s.whatsapp.net|M{:08X}\"", jid.str(), user, i);
    frames.emplace_back(load.app->accounts.find(fmt::format("a{}", a)), std::move(f));
  }

  double cpu = 0;
  for (auto _ : state) {
    const double start = processCpuSeconds();
    for (auto& [account, frame] : frames) automation.onEvent(*account, frame);
    load.waitForActions();
    cpu = processCpuSeconds() - start;
  }
  std::size_t recorded = 0;
  for (const auto& account : load.app->accounts.all()) {
    recorded += load.app->leads->leadsOf(account->id).list().size();
  }
  state.counters["cpu_us_per_msg"] = cpu * 1e6 / double(frames.size());
  state.counters["leads"] = double(recorded);
  state.counters["deletions"] = double(load.logged("revoke"));
  state.counters["removals"] = double(load.logged("remove"));
  state.counters["sends_started"] = double(load.logged("presence", "composing"));
}

BENCHMARK(BM_AutomationActions)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
