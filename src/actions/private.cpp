#include "actions/private.hpp"

#include <optional>
#include <vector>

#include "actions/explain.hpp"
#include "actions/pacing.hpp"
#include "connection/directory.hpp"
#include "core/text.hpp"
#include "wa/errors.hpp"

namespace bw {

namespace {

void startNextDM(Account& account);

// The governor's answer when it holds `dm` back; none when it may go (counted).
// Notes to the account's own chat bother nobody: they pass uncounted.
std::optional<Admission> holdForBudget(Account& account, const PendingDM& dm) {
  if (dm.toSelf) return std::nullopt;
  Admission verdict = account.governor.admit(dm.priority, SendChannel::Private,
                                             account.sendBudget(), account.clock().now());
  if (verdict.go) return std::nullopt;
  return verdict;
}

// The message's turn at the send gate; the next one starts once it is done.
void passGate(Account& account, PendingDM dm) {
  auto cli = client(account);
  if (!cli) {
    dm.done.set(fail("未连接"));
    startNextDM(account);
    return;
  }
  Deadline deadline = account.deadline(kDMLimit);
  auto sent =
      pace(account, deadline,
           [&account, cli, deadline, chat = dm.chat, text = std::move(dm.text)]() -> Result<void> {
             if (auto sent = cli->sendMessage(deadline, chat, wa::TextContent{text}); !sent) {
               return std::unexpected(explainErr(sent.error()));
             }
             {
               MutexLock g(account.dmMu);
               account.lastDM = account.clock().steadyNow();
             }
             account.count(&Stats::dmSent);
             return {};
           });
  sent.then([&account, done = std::move(dm.done)](Result<void> result) mutable {
    done.set(std::move(result));
    startNextDM(account);
  });
}

// Takes the next waiting message, if none is on its way: the daily limit, then
// the gap after the last one (a timer, no thread waits), then the gate.
void startNextDM(Account& account) {
  std::vector<PendingDM> refused;  // answered once the lock is let go
  std::optional<PendingDM> next;
  SteadyTime due{};
  const Duration dmGap = jitteredGap(account, kDMGap, kDMGap);
  {
    MutexLock g(account.dmMu);
    while (!next && !account.dmQueue.empty()) {
      PendingDM dm = std::move(account.dmQueue.front());
      account.dmQueue.pop_front();
      if (account.stats().dmSent < kDMPerDay) {
        next.emplace(std::move(dm));
      } else {
        refused.push_back(std::move(dm));
      }
    }
    if (!next) account.dmBusy = false;
    if (next && !next->toSelf) due = account.lastDM + dmGap;
  }
  for (auto& dm : refused) dm.done.set(failf("今日私信已达上限（{} 条）", kDMPerDay));
  if (!next) return;
  PendingDM dm = std::move(*next);
  Runtime& runtime = account.runtime();
  Clock& clock = account.clock();
  if (auto held = holdForBudget(account, dm)) {
    // A reply beyond the budget, or outreach that cannot go before its time is up, fails.
    if (dm.priority != SendPriority::Outreach || steadyAt(clock, held->retryAt) > dm.until) {
      dm.done.set(std::unexpected(Error{.text = std::move(held->reason), .code = kSendOverBudget}));
      startNextDM(account);
      return;
    }
    auto waiting = std::make_shared<PendingDM>(std::move(dm));
    Timers::Id timer = runtime.timers.at(steadyAt(clock, held->retryAt), "private message budget",
                                         runtime.work, [&account, waiting] {
                                           {
                                             MutexLock g(account.dmMu);
                                             account.dmQueue.push_front(std::move(*waiting));
                                           }
                                           startNextDM(account);
                                         });
    if (timer == 0) waiting->done.set(fail(std::string(kQuitting)));
    return;
  }
  if (clock.steadyNow() >= due) {
    passGate(account, std::move(dm));
    return;
  }
  auto waiting = std::make_shared<PendingDM>(std::move(dm));
  Timers::Id timer =
      runtime.timers.at(due, "private message gap", runtime.work,
                        [&account, waiting] { passGate(account, std::move(*waiting)); });
  if (timer == 0) waiting->done.set(fail(std::string(kQuitting)));
}

}  // namespace

Future<Result<void>> queuePrivate(Account& account, std::int64_t user, std::string_view text,
                                  SendPriority priority) {
  auto cli = client(account);
  if (!cli) return sendResult(fail("未连接"));
  std::string message(trimSpace(text));
  if (message.empty()) return sendResult(fail("消息为空"));
  std::int64_t self = 0;
  {
    MutexLock g(account.mu);
    self = account.selfID;
  }
  const std::int64_t target = user == 0 ? self : user;

  wa::Jid chat;
  bool toSelf = false;
  if (target == self) {
    auto device = cli->store()->device(account.deadline(kDMContactLookupLimit));
    if (device && device->paired()) {
      chat = device->id.withoutDevice();
      toSelf = true;
    }
  }
  if (!toSelf) {
    chat = wa::makeJid(std::to_string(target), wa::kUserServer);
    auto contact = cli->store()->contact(account.deadline(kDMContactLookupLimit), chat);
    if (!contact || !contact->found) {
      return sendResult(failf(
          "{} 不在这个号的通讯录里：为避免骚扰陌生人，只能私信已有联系人（或发给自己）", target));
    }
  }

  auto [promise, future] = makeCompletion<Result<void>>(fail(std::string(kQuitting)));
  bool start = false;
  {
    MutexLock g(account.dmMu);
    if (account.dmQueue.size() >= kSendQueueCapacity) {
      return sendResult(fail(std::string(kSendQueueFull)));
    }
    account.dmQueue.push_back(PendingDM{chat, std::move(message), toSelf, priority,
                                        account.clock().steadyNow() + kDMWaitLimit,
                                        std::move(promise)});
    start = !std::exchange(account.dmBusy, true);
  }
  if (start) startNextDM(account);
  return std::move(future);
}

Result<void> sendPrivate(Account& account, std::int64_t user, std::string_view text,
                         SendPriority priority) {
  Runtime& runtime = account.runtime();
  auto result = queuePrivate(account, user, text, priority)
                    .wait(account.clock(), account.clock().steadyNow() + kDMWaitLimit,
                          runtime.token(), "private message");
  if (result) return std::move(*result);
  if (runtime.stopping()) return fail(std::string(kQuitting));
  return std::unexpected(
      explainErr(wa::seamError(wa::ErrorCode::TimedOut, "context deadline exceeded")));
}

}  // namespace bw
