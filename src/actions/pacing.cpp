#include "actions/pacing.hpp"

#include <algorithm>
#include <memory>
#include <random>

#include "actions/explain.hpp"
#include "wa/errors.hpp"

namespace bw {

namespace {

using namespace std::chrono_literals;

// How long awaitSend waits beyond the deadline for the send's own answer.
constexpr Duration kAnswerGrace = 5s;

}  // namespace

Future<Result<void>> pace(Account& account, const Deadline& deadline, SendJob send) {
  auto [promise, future] = makeCompletion<Result<void>>(fail(std::string(kQuitting)));
  // The job and its expiry handler share the promise; the gate runs one of them.
  auto shared = std::make_shared<Promise<Result<void>>>(std::move(promise));
  bool queued = account.sendGate.submit(
      [&account, send = std::move(send), shared]() mutable {
        Result<void> result = send();
        noteRefusal(account, result);
        shared->set(std::move(result));
      },
      deadline.at(),
      [shared] {
        Error expired = sendTimedOut();
        expired.code = kSendNotStarted;
        shared->set(std::unexpected(std::move(expired)));
      });
  if (queued) return std::move(future);
  return sendResult(fail(std::string(account.runtime().stopping() ? kQuitting : kSendQueueFull)));
}

Result<void> awaitSend(Account& account, Future<Result<void>> sent, const Deadline& deadline) {
  auto result = sent.wait(account.clock(), deadline.at() + kAnswerGrace, account.runtime().token(),
                          "send result");
  if (result) return std::move(*result);
  if (account.runtime().stopping()) return fail(std::string(kQuitting));
  return std::unexpected(sendTimedOut());
}

Error sendTimedOut() {
  return explainErr(wa::seamError(wa::ErrorCode::TimedOut, "context deadline exceeded"));
}

Future<Result<void>> sendResult(Result<void> result) {
  // The result is copied here and moved only on the next line; the other order would copy a
  // moved-from value.
  auto [promise, future] = makeCompletion<Result<void>>(result);
  promise.set(std::move(result));
  return std::move(future);
}

Result<void> admitSend(Account& account, SendPriority priority, SendChannel channel) {
  Admission verdict =
      account.governor.admit(priority, channel, account.sendBudget(), account.clock().now());
  if (verdict.go) return {};
  if (verdict.firstHeld && priority == SendPriority::Reply) {
    account.say("{}：自动回复和欢迎语到那时不再发送", verdict.reason);
  }
  return std::unexpected(Error{.text = std::move(verdict.reason), .code = kSendOverBudget});
}

void noteRefusal(Account& account, const Result<void>& result) {
  if (result || wa::errorCode(result.error()) != wa::ErrorCode::RateLimited) return;
  if (!account.governor.rateRefused(account.clock().now())) return;
  GovernorState state = account.governor.state(account.sendBudget(), account.clock().now());
  account.say("{}（第 {} 次）", state.pauseReason, state.pauses);
}

Admission outreachTurn(Account& account, SendChannel channel) {
  return account.governor.peek(channel, account.sendBudget(), account.clock().now());
}

SteadyTime steadyAt(const Clock& clock, SysTime at) {
  return clock.steadyNow() + std::max(at - clock.now(), SysTime::duration::zero());
}

Duration jitteredGap(Account& account, Duration base, Duration floor) {
  MutexLock g(account.mu);
  return jittered(base, floor, account.pauseDice);
}

Duration drawPause(Account& account) {
  std::uniform_int_distribution<int> spread(0, kPauseSpreadMs - 1);
  MutexLock g(account.mu);
  return kPauseBase + std::chrono::milliseconds(spread(account.pauseDice));
}

void humanPause(Account& account, const Deadline& deadline) {
  Clock& clock = account.clock();
  clock.sleepUntil(std::min(clock.steadyNow() + drawPause(account), deadline.at()), deadline.stop(),
                   "pause");
}

void typing(Account& account, const Deadline& deadline, wa::Client& client, const wa::Jid& chat) {
  (void)client.sendChatPresence(deadline, chat, wa::ChatPresence::Composing,
                                wa::PresenceMedia::Text);
  humanPause(account, deadline);
}

}  // namespace bw
