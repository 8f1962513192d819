#include "automation/protection.hpp"

#include <functional>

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
// Checked and stamped in one hold of the lock.
bool kickDue(AutoAccount& auto_, const MemberKey& key) {
  Account& account = auto_.account;
  SteadyTime now = account.clock().steadyNow();
  std::lock_guard g(account.mu);
  if (auto* tried = auto_.kickTried.find(key); tried && ageOf(tried->at, now) <= kKickRetry) {
    return false;
  }
  auto_.kickTried.stamp(key, now);
  auto_.kickTried.prune(now);
  return true;
}

bool isNewcomer(AutoAccount& auto_, const MemberKey& key, std::int64_t minutes) {
  Account& account = auto_.account;
  SteadyTime now = account.clock().steadyNow();
  std::lock_guard g(account.mu);
  auto* joined = auto_.joinTimes.find(key);
  return joined != nullptr && ageOf(joined->at, now) < std::chrono::minutes(minutes);
}

}  // namespace

void kickLater(AutoAccount& auto_, std::int64_t group, std::int64_t user) {
  runEffect(auto_, WhenFull::RunHere,
            [&account = auto_.account, group, user] { kickBlacklisted(account, group, user); });
}

bool guardMessage(AutoAccount& auto_, const BlacklistIndex& blacklist, const Frame& frame,
                  const Settings& settings, std::string_view text) {
  Account& account = auto_.account;
  const std::int64_t group = frame.groupID;
  const std::int64_t user = frame.userID;
  const MemberKey key{group, user};

  if (blacklist.contains(user)) {
    if (kickDue(auto_, key)) kickLater(auto_, group, user);
    return true;
  }

  if (settings.newbie.enabled && settings.newbie.noLinkMinutes > 0 &&
      isNewcomer(auto_, key, settings.newbie.noLinkMinutes) &&
      (hasCard(frame.rawMessage) || hasLink(text, settings.adBlock.allowDomains))) {
    account.say("[{}] 新人 {} 发送链接/卡片，已撤回", group, user);
    punish(auto_, frame, true,
           fmt::format("{{at}} 新成员入群 {} 分钟内不能发链接或卡片",
                       std::int64_t(settings.newbie.noLinkMinutes)));
    return true;
  }

  if (settings.adBlock.enabled) {
    if (std::string kind = adKind(frame.rawMessage, text, settings.adBlock); !kind.empty()) {
      account.say("[{}] {} 发送{}，已拦截", group, user, kind);
      punish(auto_, frame, settings.adBlock.recall, settings.adBlock.warn);
      return true;
    }
  }

  if (settings.antiSpam.enabled) {
    if (std::string reason = checkSpam(auto_, settings.antiSpam, group, user, frame.rawMessage);
        !reason.empty()) {
      account.say("[{}] {} 刷屏（{}）", group, user, reason);
      punish(auto_, frame, settings.antiSpam.recall, "{at} 请勿刷屏");
      return true;
    }
  }
  return false;
}

std::string checkSpam(AutoAccount& auto_, const AntiSpamCfg& section, std::int64_t group,
                      std::int64_t user, std::string_view raw) {
  Account& account = auto_.account;
  const SteadyTime now = account.clock().steadyNow();
  const std::size_t rawHash = std::hash<std::string_view>{}(raw);
  std::lock_guard g(account.mu);
  auto_.spam.prune(now);
  auto& entry = auto_.spam.get(MemberKey{group, user});
  entry.at = now;
  SpamState& state = entry.value;

  const Duration window = std::chrono::seconds(section.windowSec);
  std::erase_if(state.times, [&](SteadyTime t) { return ageOf(t, now) >= window; });
  state.times.push_back(now);
  if (state.times.size() > static_cast<std::size_t>(std::max<std::int64_t>(section.maxMsgs, 0))) {
    state.times.clear();
    return fmt::format("{} 秒内发了 {} 条以上", std::int64_t(section.windowSec),
                       std::int64_t(section.maxMsgs));
  }

  if (section.repeatMax > 0) {
    if (state.repeat > 0 && state.lastRaw == rawHash && state.lastSize == raw.size()) {
      ++state.repeat;
    } else {
      state.lastRaw = rawHash;
      state.lastSize = raw.size();
      state.repeat = 1;
    }
    if (state.repeat >= section.repeatMax) {
      state.repeat = 0;
      return fmt::format("连续重复发送 {} 次", std::int64_t(section.repeatMax));
    }
  }
  return {};
}

void punish(AutoAccount& auto_, const Frame& frame, bool recall, std::string_view warning) {
  std::string text = fillTemplate(pickReply(warning), frame);
  if (!recall && text.empty()) return;
  const std::int64_t group = frame.groupID;
  runEffect(
      auto_, recall ? WhenFull::RunHere : WhenFull::Drop,
      [&account = auto_.account, group, recall, id = frame.messageID, text = std::move(text)] {
        if (recall) {
          auto deleted =
              call(account, "delete_msg", Params{{"message_id", RawJson{id}}}, kDeleteLimit);
          if (!deleted) account.say("撤回失败：{}", deleted.error());
        }
        if (text.empty()) return;
        queueToGroup(account, group, text, [&account, group](const Error& error) {
          if (error.text == kSendQueueFull) {
            account.say("[{}] 警告未发出：{}", group, error);
          }
        });
      });
}

}  // namespace bw
