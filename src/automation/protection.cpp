#include "automation/protection.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "actions/dispatcher.hpp"
#include "actions/pacing.hpp"
#include "automation/blacklist.hpp"
#include "automation/links.hpp"
#include "automation/reply_text.hpp"

namespace bw {

namespace {

using namespace std::chrono_literals;

constexpr Duration kDeleteLimit = 15s;

// The flood state of a member, stamped with `now`, after pruning the table.
SpamState& spamStateOf(AutoAccount& automated, const MemberKey& key, SteadyTime now) {
  automated.spam.prune(now);
  auto& entry = automated.spam.get(key);
  entry.at = now;
  return entry.value;
}

// The kind of advertising adKind found, for the record, with the host of a link.
std::pair<std::string_view, std::string> adRecord(std::string_view kind, std::string_view text,
                                                  const AdBlockCfg& section) {
  if (kind == "分享卡片") return {"card", ""};
  if (kind == "合并转发") return {"forward", ""};
  return {"link", disallowedLinkHost(text, section.allowDomains).value_or("")};
}

GuardHit punishing(std::string logLine, bool recall, std::string warning, ModerationNote note) {
  return GuardHit{.act = GuardHit::Act::Punish,
                  .logLine = std::move(logLine),
                  .recall = recall,
                  .warning = std::move(warning),
                  .note = std::move(note)};
}

// Removal is due when never tried, or tried over a minute ago; either way the
// poster's messages stop here.
std::optional<GuardHit> checkBlacklisted(GuardedMessage& m) {
  if (!m.blacklist.contains(m.frame.userID)) return std::nullopt;
  const MemberKey key{m.frame.groupID, m.frame.userID};
  AutoAccount& automated = m.automated;
  const SteadyTime now = m.now();
  if (auto* tried = automated.kickTried.find(key); tried && ageOf(tried->at, now) <= kKickRetry)
    return GuardHit{};
  automated.kickTried.stamp(key, now);
  automated.kickTried.prune(now);
  return GuardHit{.act = GuardHit::Act::Remove, .note = noteOf(m.frame, "blacklist", "发言")};
}

std::optional<GuardHit> checkNewcomer(GuardedMessage& m) {
  const std::int64_t minutes = m.settings.newbie.noLinkMinutes;
  auto* joined = m.automated.joinTimes.find(MemberKey{m.frame.groupID, m.frame.userID});
  if (joined == nullptr || ageOf(joined->at, m.now()) >= std::chrono::minutes(minutes))
    return std::nullopt;
  std::string found;
  if (hasCard(m.frame.rawMessage)) {
    found = "卡片";
  } else if (auto host = disallowedLinkHost(m.text, m.settings.adBlock.allowDomains)) {
    found = "链接 " + *host;
  } else {
    return std::nullopt;
  }
  return punishing(
      fmt::format("[{}] 新人 {} 发送链接/卡片，已撤回", m.frame.groupID, m.frame.userID), true,
      fmt::format("{{at}} 新成员入群 {} 分钟内不能发链接或卡片", minutes),
      noteOf(m.frame, "newcomer", fmt::format("入群 {} 分钟内发{}", minutes, found)));
}

std::optional<GuardHit> checkAdvertising(GuardedMessage& m) {
  const AdBlockCfg& section = m.settings.adBlock;
  std::string kind = adKind(m.frame.rawMessage, m.text, section);
  if (kind.empty()) return std::nullopt;
  auto [recordKind, host] = adRecord(kind, m.text, section);
  return punishing(fmt::format("[{}] {} 发送{}，已拦截", m.frame.groupID, m.frame.userID, kind),
                   section.recall, section.warn, noteOf(m.frame, recordKind, std::move(host)));
}

// Flooding and repetition warn alike.
std::optional<GuardHit> spamPunishment(GuardedMessage& m, SpamHit hit) {
  if (hit.kind.empty()) return std::nullopt;
  return punishing(fmt::format("[{}] {} 刷屏（{}）", m.frame.groupID, m.frame.userID, hit.reason),
                   m.settings.antiSpam.recall, "{at} 请勿刷屏",
                   noteOf(m.frame, hit.kind, hit.reason));
}

std::optional<GuardHit> checkFlooding(GuardedMessage& m) {
  return spamPunishment(m, checkFlood(m.spamState(), m.settings.antiSpam, m.now()));
}

std::optional<GuardHit> checkRepetition(GuardedMessage& m) {
  return spamPunishment(m, checkRepeat(m.spamState(), m.settings.antiSpam, m.frame.rawMessage));
}

std::optional<GuardHit> checkBannedWords(GuardedMessage& m) {
  const Rule* rule = m.firstRule();
  if (rule == nullptr || rule->type != "ban") return std::nullopt;
  return punishing(
      fmt::format("[{}] {} 触发违规词“{}”", m.frame.groupID, m.frame.userID, rule->keyword),
      rule->recall, rule->reply, noteOf(m.frame, "banned_word", rule->keyword, rule->id));
}

constexpr Guard kGuards[] = {
    {"blacklist", [](const Settings&) { return true; }, checkBlacklisted},
    {"newcomer", [](const Settings& s) { return s.newbie.enabled && s.newbie.noLinkMinutes > 0; },
     checkNewcomer},
    {"advertising", [](const Settings& s) { return s.adBlock.enabled; }, checkAdvertising},
    {"flooding", [](const Settings& s) { return s.antiSpam.enabled; }, checkFlooding},
    {"repetition", [](const Settings& s) { return s.antiSpam.enabled && s.antiSpam.repeatMax > 0; },
     checkRepetition},
    {"banned words", [](const Settings& s) { return !s.rules.empty(); }, checkBannedWords},
};

}  // namespace

SteadyTime GuardedMessage::now() {
  if (!now_) now_ = automated.account.clock().steadyNow();
  return *now_;
}

SpamState& GuardedMessage::spamState() {
  if (spamState_ == nullptr)
    spamState_ = &spamStateOf(automated, MemberKey{frame.groupID, frame.userID}, now());
  return *spamState_;
}

const Rule* GuardedMessage::firstRule() {
  if (!firstRule_) {
    firstRule_ = nullptr;
    if (!text.empty()) {
      auto hit = std::ranges::find_if(settings.rules, [&](const Rule& rule) {
        return rule.enabled && (rule.groups.empty() || contains(rule.groups, frame.groupID)) &&
               rule.matches(text);
      });
      if (hit != settings.rules.end()) firstRule_ = &*hit;
    }
  }
  return *firstRule_;
}

std::span<const Guard> guards() { return kGuards; }

void kickLater(AutoAccount& automated, std::int64_t group, std::int64_t user, ModerationNote note) {
  runEffect(automated, WhenFull::RunHere, [&automated, group, user, note = std::move(note)] {
    auto kicked = kickBlacklisted(automated.account, group, user);
    recordAction(automated, note, "remove", kicked ? nullptr : &kicked.error());
  });
}

bool guardMessage(GuardedMessage& message) {
  for (const Guard& guard : kGuards) {
    if (!guard.applies(message.settings)) continue;
    std::optional<GuardHit> hit = guard.check(message);
    if (!hit) continue;
    AutoAccount& automated = message.automated;
    const Frame& frame = message.frame;
    if (!hit->logLine.empty()) automated.account.say("{}", hit->logLine);
    switch (hit->act) {
      case GuardHit::Act::Stop:
        break;
      case GuardHit::Act::Remove:
        kickLater(automated, frame.groupID, frame.userID, std::move(hit->note));
        break;
      case GuardHit::Act::Punish:
        punish(automated, frame, hit->recall, hit->warning, std::move(hit->note));
        break;
    }
    return true;
  }
  return false;
}

SpamHit checkSpam(AutoAccount& automated, const AntiSpamCfg& section, std::int64_t group,
                  std::int64_t user, std::string_view raw) {
  const SteadyTime now = automated.account.clock().steadyNow();
  return checkSpam(spamStateOf(automated, MemberKey{group, user}, now), section, raw, now);
}

void punish(AutoAccount& automated, const Frame& frame, bool recall, std::string_view warning,
            ModerationNote note) {
  std::string text = fillTemplate(pickReply(warning), frame);
  if (!recall && text.empty()) return;
  const std::int64_t group = frame.groupID;
  runEffect(automated, recall ? WhenFull::RunHere : WhenFull::Drop,
            [&automated, group, recall, id = frame.messageID, text = std::move(text),
             note = std::move(note)]() mutable {
              Account& account = automated.account;
              if (recall) {
                auto deleted =
                    call(account, "delete_msg", Params{{"message_id", RawJson{id}}}, kDeleteLimit);
                if (!deleted) account.say("撤回失败：{}", deleted.error());
                recordAction(automated, note, "delete", deleted ? nullptr : &deleted.error());
                note.hit = false;
              }
              if (text.empty()) return;
              queueToGroup(
                  account, group, text, SendPriority::Moderation,
                  [&account, group](const Error& error) {
                    if (error.text == kSendQueueFull) {
                      account.say("[{}] 警告未发出：{}", group, error);
                    }
                  },
                  // A send still waiting when the program ends answers after
                  // the automation is gone; the account and its log are not.
                  [&account, log = automated.moderation,
                   note = std::move(note)](const Result<void>& sent) {
                    recordAction(account, log, note, "warn", sent ? nullptr : &sent.error());
                  });
            });
}

}  // namespace bw
