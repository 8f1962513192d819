#include "automation/protection.hpp"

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

// Whether the member's removal is due: never tried, or tried over a minute ago.
bool kickDue(AutoAccount& automated, const MemberKey& key) {
  SteadyTime now = automated.account.clock().steadyNow();
  if (auto* tried = automated.kickTried.find(key); tried && ageOf(tried->at, now) <= kKickRetry) {
    return false;
  }
  automated.kickTried.stamp(key, now);
  automated.kickTried.prune(now);
  return true;
}

bool isNewcomer(AutoAccount& automated, const MemberKey& key, std::int64_t minutes) {
  SteadyTime now = automated.account.clock().steadyNow();
  auto* joined = automated.joinTimes.find(key);
  return joined != nullptr && ageOf(joined->at, now) < std::chrono::minutes(minutes);
}

// The kind of advertising adKind found, for the record, with the host of a link.
std::pair<std::string_view, std::string> adRecord(std::string_view kind, std::string_view text,
                                                  const AdBlockCfg& section) {
  if (kind == "分享卡片") return {"card", ""};
  if (kind == "合并转发") return {"forward", ""};
  return {"link", disallowedLinkHost(text, section.allowDomains).value_or("")};
}

}  // namespace

void kickLater(AutoAccount& automated, std::int64_t group, std::int64_t user, ModerationNote note) {
  runEffect(automated, WhenFull::RunHere, [&automated, group, user, note = std::move(note)] {
    auto kicked = kickBlacklisted(automated.account, group, user);
    recordAction(automated, note, "remove", kicked ? nullptr : &kicked.error());
  });
}

bool guardMessage(AutoAccount& automated, const BlacklistIndex& blacklist, const Frame& frame,
                  const Settings& settings, std::string_view text) {
  Account& account = automated.account;
  const std::int64_t group = frame.groupID;
  const std::int64_t user = frame.userID;
  const MemberKey key{group, user};

  if (blacklist.contains(user)) {
    if (kickDue(automated, key))
      kickLater(automated, group, user, noteOf(frame, "blacklist", "发言"));
    return true;
  }

  if (settings.newbie.enabled && settings.newbie.noLinkMinutes > 0 &&
      isNewcomer(automated, key, settings.newbie.noLinkMinutes)) {
    std::optional<std::string> found;
    if (hasCard(frame.rawMessage)) {
      found = "卡片";
    } else if (auto host = disallowedLinkHost(text, settings.adBlock.allowDomains)) {
      found = "链接 " + *host;
    }
    if (found) {
      account.say("[{}] 新人 {} 发送链接/卡片，已撤回", group, user);
      const std::int64_t minutes = settings.newbie.noLinkMinutes;
      punish(automated, frame, true,
             fmt::format("{{at}} 新成员入群 {} 分钟内不能发链接或卡片", minutes),
             noteOf(frame, "newcomer", fmt::format("入群 {} 分钟内发{}", minutes, *found)));
      return true;
    }
  }

  if (settings.adBlock.enabled) {
    if (std::string kind = adKind(frame.rawMessage, text, settings.adBlock); !kind.empty()) {
      account.say("[{}] {} 发送{}，已拦截", group, user, kind);
      auto [recordKind, host] = adRecord(kind, text, settings.adBlock);
      punish(automated, frame, settings.adBlock.recall, settings.adBlock.warn,
             noteOf(frame, recordKind, std::move(host)));
      return true;
    }
  }

  if (settings.antiSpam.enabled) {
    if (SpamHit hit = checkSpam(automated, settings.antiSpam, group, user, frame.rawMessage);
        !hit.reason.empty()) {
      account.say("[{}] {} 刷屏（{}）", group, user, hit.reason);
      punish(automated, frame, settings.antiSpam.recall, "{at} 请勿刷屏",
             noteOf(frame, hit.kind, hit.reason));
      return true;
    }
  }
  return false;
}

SpamHit checkSpam(AutoAccount& automated, const AntiSpamCfg& section, std::int64_t group,
                  std::int64_t user, std::string_view raw) {
  const SteadyTime now = automated.account.clock().steadyNow();
  automated.spam.prune(now);
  auto& entry = automated.spam.get(MemberKey{group, user});
  entry.at = now;
  return checkSpam(entry.value, section, raw, now);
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
