/*
 * Decides what each incoming frame leads to and hands the slow work on. Frames enter through the
 * functions made by sink(): onEvent finds the account's AutoAccount, then sends group messages to
 * onMessage and joins to onJoin, which update its tables and queue actions on its effects
 * executor. Join requests take a separate path, where answerRequest makes the call and waits. The
 * account map is read without a lock, which holds only because attach() has filled it before the
 * first frame.
 */
#include "automation/automation.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "actions/dispatcher.hpp"
#include "automation/moderation.hpp"
#include "automation/protection.hpp"
#include "automation/reply_text.hpp"
#include "core/text.hpp"
#include "wa/jid.hpp"

namespace bw {

namespace {

using namespace std::chrono_literals;

// The longest an answer to one join request may hold up the caller of answerRequest.
constexpr Duration kJoinAnswerLimit = 15s;

// Answers the request of the frame and records the answer; a requester
// identity that does not parse is skipped (the next poll sees the request again).
void answerRequest(Account& account, ModerationLog* log, const Frame& frame, bool approve,
                   std::string_view note) {
  auto requester = wa::parseJid(frame.flag);
  if (!requester || requester->server.empty()) return;
  const std::int64_t group = frame.groupID;
  const std::int64_t user = frame.userID;
  auto answered = call(
      account, "set_group_add_request",
      Params{{"group_id", group}, {"user_id", user}, {"jid", *requester}, {"approve", approve}},
      kJoinAnswerLimit);
  if (!answered) {
    account.say("[{}] 处理 {} 的加群申请失败：{}", group, user, answered.error());
  } else {
    account.say("[{}] 已{} {} 的加群申请（{}）", group, approve ? "同意" : "拒绝", user, note);
  }
  // Without a moderation log the outcome has still been said in the account's own log above.
  if (log == nullptr) return;
  ModerationNote record = noteOf(frame, "join_review", std::string(note));
  record.memberName = displayName(account, *requester);
  recordAction(account, log, record, approve ? "approve" : "refuse",
               answered ? nullptr : &answered.error());
}

}  // namespace

// Copies the stretches between codes and skips each code up to its first "]": "hi [CQ:at,qq=5]
// there" gives "hi " and " there", so both spaces stay. A "[CQ:" that is never closed ends the
// loop and is kept as ordinary text.
std::string plainText(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  std::size_t pos = 0;
  while (pos < raw.size()) {
    std::size_t open = raw.find("[CQ:", pos);
    if (open == std::string_view::npos) break;
    std::size_t close = raw.find(']', open + 4);
    if (close == std::string_view::npos) break;
    out.append(raw.substr(pos, open - pos));
    pos = close + 1;
  }
  out.append(raw.substr(pos));
  return std::string(trimSpace(out));
}

Automation::Automation(const GlobalStore& global, LeadStores& leads, ModerationLogs* moderation)
    : blacklist_(global), leads_(leads), moderation_(moderation) {}

void Automation::attach(Account& account) {
  // Attaching an account a second time keeps its first AutoAccount with its tables and queue; the
  // new one is discarded.
  auto [it, made] = accounts_.try_emplace(&account, std::make_unique<AutoAccount>(account));
  if (made && moderation_ != nullptr) it->second->moderation = moderation_->find(account.id);
}

AutoAccount* Automation::find(const Account& account) const {
  auto it = accounts_.find(&account);
  return it == accounts_.end() ? nullptr : it->second.get();
}

bool Automation::isOwnAccount(std::int64_t user) const {
  // Zero means the number is not known. Without this check, a frame without a user number would
  // match an account whose selfID is still 0.
  if (user == 0) return false;
  for (const auto& [account, automated] : accounts_) {
    VersionedMutex::ReadHold g(account->mu);
    if (account->selfID == user) return true;
  }
  return false;
}

std::uint64_t Automation::effectsAsked(const Account& account) const {
  const AutoAccount* automated = find(account);
  // Relaxed order is enough, since the counter is read for its number alone and guards no other
  // data.
  return automated == nullptr ? 0 : automated->effectsAsked.load(std::memory_order_relaxed);
}

FrameSink Automation::sink() {
  // Both functions hold a plain pointer to this automation, so it must outlive whatever calls
  // them.
  return FrameSink{
      .onEvent = [this](Account& account, Frame frame) { onEvent(account, frame); },
      .onJoinRequest =
          [this](Account& account, const Frame& frame, std::shared_ptr<const Settings> settings) {
            // A request that comes without settings is left unanswered.
            if (settings) onJoinRequest(account, frame, *settings);
          }};
}

void Automation::onEvent(Account& account, const Frame& frame) {
  AutoAccount* automated = find(account);
  if (automated == nullptr) return;
  auto settings = account.getSettings();
  std::int64_t self = 0;
  {
    // The hold ends with this block, before onMessage gets to isOwnAccount, which takes a read
    // hold on the attached accounts' mutexes in turn, this one's included.
    VersionedMutex::ReadHold g(account.mu);
    self = account.selfID;
  }
  // Covers notices too: a join or leave carrying the account's own number is not counted.
  if (self != 0 && self == frame.userID) return;

  const std::int64_t group = frame.groupID;
  if (frame.postType == "message" && frame.messageType == "group") {
    onMessage(*automated, frame, *settings);
  } else if (frame.postType == "notice" && frame.noticeType == "group_increase") {
    if (settings->isManaged(group)) onJoin(*automated, frame, *settings);
  } else if (frame.postType == "notice" && frame.noticeType == "group_decrease") {
    if (settings->isManaged(group)) account.act.addLeave(group);
  }
}

void Automation::onMessage(AutoAccount& automated, const Frame& frame, const Settings& settings) {
  Account& account = automated.account;
  const std::int64_t group = frame.groupID;
  const std::int64_t user = frame.userID;
  const std::string text = plainText(frame.rawMessage);

  const bool ownAccount = isOwnAccount(user);
  // Stands before the managed-group check because leads are captured in unmanaged groups as well.
  if (settings.leads.enabled && !ownAccount) checkLead(automated, leads_, frame, settings, text);
  if (!settings.isManaged(group)) return;
  account.act.addMsg(group, user, frame.sender.nickname);
  if (ownAccount) return;

  const bool exempt = frame.sender.role == "owner" || frame.sender.role == "admin" ||
                      contains(settings.whitelist, user);
  // Built for exempt senders too, as the rule lookup and the time used below come from it.
  GuardedMessage message(automated, blacklist_, frame, settings, text);
  if (!exempt && guardMessage(message)) return;
  // Only a reply is left: an exempt member's banned word goes unanswered.
  const Rule* hit = message.firstRule();
  if (hit == nullptr || hit->type != "reply") return;
  const Rule& rule = *hit;

  {
    const SteadyTime now = message.now();
    const std::pair<std::int64_t, std::string> key{group, rule.id};
    // With a cooldown of 60 s and a reply at second 100, a match at second 159 stays silent and
    // one at 160 answers again. The stamp is set before the reply is queued, so the next matching
    // frame already sees it.
    if (auto* last = automated.lastReply.find(key);
        last && ageOf(last->at, now) < std::chrono::seconds(settings.autoReplyCooldown)) {
      return;
    }
    automated.lastReply.stamp(key, now);
    automated.lastReply.prune(now);
  }
  std::string reply = fillTemplate(pickReply(rule.reply), frame);
  if (reply.empty()) return;
  // The job may run after the frame is gone, so it carries its own copies of the reply and the
  // note.
  runEffect(automated, WhenFull::Drop,
            [&account, log = automated.moderation, group, reply = std::move(reply),
             note = noteOf(frame, "reply", rule.keyword, rule.id)] {
              // The record is written from the callback that runs with every outcome, so a reply
              // that never had its turn is recorded with its error too.
              queueToGroup(
                  account, group, reply, SendPriority::Reply,
                  [&account](const Error& error) { account.say("自动回复失败：{}", error); },
                  [&account, log, note](const Result<void>& sent) {
                    recordAction(account, log, note, "reply", sent ? nullptr : &sent.error());
                  });
            });
}

void Automation::onJoin(AutoAccount& automated, const Frame& frame, const Settings& settings) {
  Account& account = automated.account;
  const std::int64_t group = frame.groupID;
  const std::int64_t user = frame.userID;
  account.act.addJoin(group);
  if (blacklist_.contains(user)) {
    kickLater(automated, group, user, noteOf(frame, "blacklist", "入群"));
    return;
  }
  if (settings.newbie.enabled) {
    const SteadyTime now = account.clock().steadyNow();
    automated.joinTimes.stamp(MemberKey{group, user}, now);
    automated.joinTimes.prune(now);
  }
  if (settings.welcome.enabled && !settings.welcome.message.empty()) {
    // The text is filled in now, while the frame is at hand; only the finished string waits for
    // the timer.
    std::string welcome = fillTemplate(pickReply(settings.welcome.message), frame);
    // The timer posts to the effects executor itself, not through runEffect, so welcomes are
    // missing from effectsAsked.
    account.runtime().timers.after(kWelcomeDelay, "welcome", automated.effects,
                                   [&account, group, welcome = std::move(welcome)] {
                                     queueToGroup(account, group, welcome, SendPriority::Reply,
                                                  [&account](const Error& error) {
                                                    account.say("欢迎消息发送失败：{}", error);
                                                  });
                                   });
  }
}

void Automation::onJoinRequest(Account& account, const Frame& frame, const Settings& settings) {
  if (!settings.isManaged(frame.groupID)) return;
  // An account that was never attached still has its requests answered, only without a moderation
  // record.
  const AutoAccount* automated = find(account);
  ModerationLog* log = automated == nullptr ? nullptr : automated->moderation;
  if (blacklist_.contains(frame.userID)) {
    answerRequest(account, log, frame, false, "黑名单");
    return;
  }
  if (!settings.joinReview.enabled) return;
  answerRequest(account, log, frame, true, "无需验证");
}

}  // namespace bw
