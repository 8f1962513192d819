#include "outreach/broadcast.hpp"

#include <algorithm>
#include <memory>
#include <string>

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "actions/dispatcher.hpp"
#include "actions/pacing.hpp"
#include "actions/send.hpp"
#include "wa/events.hpp"

namespace bw {

namespace {

struct Run {
  std::shared_ptr<Task> task;
  std::vector<std::int64_t> groups;
  std::vector<BcPart> parts;
  std::int64_t intervalSec = 0;
  std::int64_t cap = 0;
};

bool cancelled(Account& account, const Task& task, const std::stop_token& stop) {
  if (stop.stop_requested()) return true;
  MutexLock g(account.mu);
  return task.cancelRequested;
}

// Waits while the send governor holds outreach back, the reason in the task
// for the panel; false when cancelled or stopped first.
bool awaitBudget(Account& account, Task& task, const std::stop_token& stop) {
  Clock& clock = account.clock();
  bool paused = false;
  for (;;) {
    // Asked again at every step: the budgets follow the wall clock.
    Admission turn = outreachTurn(account, SendChannel::Group);
    if (turn.go) break;
    bool changed = false;
    {
      MutexLock g(account.mu);
      changed = task.paused != turn.reason;
      task.paused = turn.reason;
    }
    if (changed) {
      account.say("群通知暂停：{}", turn.reason);
      account.emitStatus();
    }
    paused = true;
    if (cancelled(account, task, stop)) return false;
    clock.sleepUntil(std::min(steadyAt(clock, turn.retryAt), clock.steadyNow() + kCancelStep), stop,
                     "broadcast budget");
  }
  if (paused) {
    {
      MutexLock g(account.mu);
      task.paused.clear();
    }
    account.say("群通知继续发送");
    account.emitStatus();
  }
  return true;
}

// All parts to one group, one second apart; the first failure ends it. A part
// the send governor holds back waits for its turn and goes then.
Result<void> sendParts(Account& account, Task& task, std::int64_t group,
                       const std::vector<BcPart>& parts, const std::stop_token& stop) {
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0 && !account.clock().sleepFor(kPartGap, stop, "broadcast part gap")) {
      return fail("程序正在退出");
    }
    for (;;) {
      if (!awaitBudget(account, task, stop)) return fail("已取消");
      auto sent = sendPart(account, group, parts[i]);
      if (sent) break;
      if (sent.error().code != kSendOverBudget) return sent;
    }
  }
  return {};
}

// Skips the groups from `from` on because the daily cap is reached; returns how
// many. REQUIRES: account.mu held.
std::size_t skipRest(Task& task, const std::vector<std::int64_t>& groups, std::size_t from) {
  for (std::size_t i = from; i < groups.size(); ++i) {
    task.results.push_back(TaskResult{groups[i], false, std::string(kCapReached)});
  }
  std::size_t skipped = groups.size() - from;
  task.skipped += static_cast<std::int64_t>(skipped);
  return skipped;
}

struct Queued {
  std::vector<std::int64_t> groups;
  std::vector<BcPart> parts;
  SteadyTime until;
  BroadcastQueued done;
};

void tryQueued(Account& account, Runtime& runtime, Queued queued) {
  // A notice that cannot start before its time is up fails now, with the governor's words.
  if (Admission turn = outreachTurn(account, SendChannel::Group); !turn.go) {
    const SteadyTime at = steadyAt(runtime.clock, turn.retryAt);
    if (at > queued.until) {
      queued.done(std::unexpected(Error{.text = std::move(turn.reason), .code = kSendOverBudget}));
      return;
    }
    runtime.timers.at(at, "broadcast budget", runtime.tasks,
                      [&account, &runtime, queued = std::move(queued)]() mutable {
                        tryQueued(account, runtime, std::move(queued));
                      });
    return;
  }
  auto task = startBroadcastParts(account, runtime.tasks, queued.groups, queued.parts);
  if (!task && task.error().text == kBroadcastBusy && runtime.clock.steadyNow() < queued.until) {
    runtime.timers.after(kQueueRetry, "broadcast queue", runtime.tasks,
                         [&account, &runtime, queued = std::move(queued)]() mutable {
                           tryQueued(account, runtime, std::move(queued));
                         });
    return;
  }
  queued.done(std::move(task));
}

void runBroadcast(Account& account, const Run& run, const std::stop_token& stop) {
  Clock& clock = account.clock();
  Task& task = *run.task;
  const std::int64_t interval = std::max(run.intervalSec, kMinIntervalSec);
  const std::int64_t limit = std::min(run.cap, kMaxDailyCap);
  account.say("群通知开始：{} 个群，间隔 {}", run.groups.size(),
              wa::formatDuration(std::chrono::seconds(interval)));
  account.emitStatus();

  for (std::size_t i = 0; i < run.groups.size(); ++i) {
    const std::int64_t group = run.groups[i];
    const std::int64_t sentToday = account.stats().broadcastSent;
    {
      MutexLock g(account.mu);
      if (task.cancelRequested || stop.stop_requested()) break;
      task.current = group;
      if (sentToday >= limit) {
        std::size_t skipped = skipRest(task, run.groups, i);
        g.unlock();
        account.say("已达今日群通知上限（{}），剩余 {} 个群未发送", limit, skipped);
        break;
      }
    }

    auto sent = sendParts(account, task, group, run.parts, stop);
    if (!sent && cancelled(account, task, stop)) break;
    if (sent) account.count(&Stats::broadcastSent);
    {
      MutexLock g(account.mu);
      if (sent) {
        ++task.sent;
        task.results.push_back(TaskResult{group, true, {}});
      } else {
        ++task.failed;
        task.results.push_back(TaskResult{group, false, sent.error().text});
      }
    }
    if (!sent) account.say("群通知发送到 {} 失败：{}", group, sent.error());
    account.emitStatus();

    if (i + 1 == run.groups.size()) break;
    const SteadyTime resume =
        clock.steadyNow() +
        jitteredGap(account, std::chrono::seconds(interval), std::chrono::seconds(kMinIntervalSec));
    while (clock.steadyNow() < resume && !cancelled(account, task, stop)) {
      clock.sleepUntil(std::min(resume, clock.steadyNow() + kCancelStep), stop,
                       "broadcast interval");
    }
  }

  std::int64_t sent = 0, failed = 0, skipped = 0;
  {
    MutexLock g(account.mu);
    task.status = task.cancelRequested || stop.stop_requested() ? "cancelled" : "done";
    task.current = 0;
    task.paused.clear();
    task.finishedAt = unixMs(clock.now());
    sent = task.sent;
    failed = task.failed;
    skipped = task.skipped;
  }
  account.say("群通知结束：成功 {}，失败 {}，跳过 {}", sent, failed, skipped);
  account.emitStatus();
}

}  // namespace

Result<Task> startBroadcastParts(Account& account, Executor& runner,
                                 const std::vector<std::int64_t>& groups,
                                 std::vector<BcPart> parts) {
  auto settings = account.getSettings();
  Run run;
  {
    MutexLock g(account.mu);
    if (account.task && account.task->status == "running") return fail(std::string(kBroadcastBusy));
    std::vector<std::int64_t> unmanaged;
    for (std::int64_t group : groups) {
      if (!settings->isManaged(group)) unmanaged.push_back(group);
    }
    if (!unmanaged.empty()) {
      return failf("只能发送到已托管的群：{}", fmt::join(unmanaged, ", "));
    }
    auto task = std::make_shared<Task>();
    task->id = task->startedAt = unixMs(account.clock().now());
    task->status = "running";
    task->total = static_cast<std::int64_t>(groups.size());
    account.task = task;
    run = Run{std::move(task), groups, std::move(parts), settings->broadcast.intervalSec,
              settings->broadcast.dailyCap};
  }
  const std::shared_ptr<Task> task = run.task;
  bool started = runner.post(
      [&account, run = std::move(run)] { runBroadcast(account, run, account.runtime().token()); });
  MutexLock g(account.mu);
  if (!started) {
    task->status = "cancelled";
    task->finishedAt = unixMs(account.clock().now());
    return fail("程序正在退出");
  }
  return *task;
}

void queueBroadcast(Account& account, Runtime& runtime, std::vector<std::int64_t> groups,
                    std::vector<BcPart> parts, BroadcastQueued done) {
  tryQueued(account, runtime,
            Queued{std::move(groups), std::move(parts), runtime.clock.steadyNow() + kQueueLimit,
                   std::move(done)});
}

void cancelBroadcast(Account& account) {
  MutexLock g(account.mu);
  if (account.task && account.task->status == "running") account.task->cancelRequested = true;
}

Result<void> sendPart(Account& account, std::int64_t group, const BcPart& part) {
  if (part.file.empty()) return sendGroup(account, group, part.msg);
  auto done =
      call(account, "upload_group_file",
           Params{{"group_id", group}, {"file", part.file}, {"name", part.name}}, kDocumentLimit);
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace bw
