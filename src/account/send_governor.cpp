#include "account/send_governor.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/local_time.hpp"

namespace bw {

namespace {

using namespace std::chrono_literals;

std::int64_t orDefault(const FlexInt& value, std::int64_t fallback) {
  return value > 0 ? value.value : fallback;
}

// A budget at `percent`, never below one message.
std::int64_t scaled(std::int64_t budget, int percent) {
  return std::max<std::int64_t>(1, (budget * percent + 99) / 100);
}

std::string clockText(SysTime at) {
  LocalTime local = localTime(at);
  return fmt::format("{:02}:{:02}", local.hour, local.minute);
}

}  // namespace

SendBudget budgetOf(const SendBudgetCfg& cfg) {
  return SendBudget{.groupPerHour = orDefault(cfg.groupPerHour, kGroupPerHour),
                    .groupPerDay = orDefault(cfg.groupPerDay, kGroupPerDay),
                    .privatePerHour = orDefault(cfg.privatePerHour, kPrivatePerHour),
                    .privatePerDay = orDefault(cfg.privatePerDay, kPrivatePerDay)};
}

int warmUpDay(std::optional<SysTime> linkedAt, SysTime now) {
  if (!linkedAt) return 0;
  auto days = std::chrono::floor<std::chrono::days>(std::max(now - *linkedAt, SysTime::duration{}));
  if (days.count() >= kWarmUpDays) return 0;
  return static_cast<int>(days.count()) + 1;
}

int warmUpPercent(std::optional<SysTime> linkedAt, SysTime now) {
  int day = warmUpDay(linkedAt, now);
  return day == 0 ? 100 : kWarmUpPercent[static_cast<std::size_t>(day - 1)];
}

Duration jittered(Duration base, Duration floor, std::minstd_rand& dice) {
  std::uniform_int_distribution<int> spread(-kJitterPercent * 10, kJitterPercent * 10);
  Duration varied = base + base * spread(dice) / 1000;
  return std::max(varied, floor);
}

void SendGovernor::setLinkedAt(std::optional<SysTime> linkedAt) {
  MutexLock g(mu_);
  linkedAt_ = linkedAt;
}

std::optional<SysTime> SendGovernor::linkedAt() const {
  MutexLock g(mu_);
  return linkedAt_;
}

void SendGovernor::rollLocked(SysTime now) {
  // A wall clock set back before a window's start starts it anew too.
  const bool hourTurned = now >= hourEnds_ || now < hourEnds_ - 1h;
  const bool dayTurned = now >= dayEnds_ || now < dayEnds_ - 25h;
  if (!hourTurned && !dayTurned) return;
  LocalTime local = localTime(now);
  const SysTime second = std::chrono::floor<std::chrono::seconds>(now);
  const SysTime hourStart =
      second - std::chrono::minutes(local.minute) - std::chrono::seconds(local.second);
  const SysTime dayStart = hourStart - std::chrono::hours(local.hour);
  if (hourTurned) {
    group_.hour = private_.hour = 0;
    group_.heldHour = private_.heldHour = false;
    hourEnds_ = hourStart + 1h;
  }
  if (dayTurned) {
    group_.day = private_.day = 0;
    group_.heldDay = private_.heldDay = false;
    dayEnds_ = dayStart + 24h;
  }
}

SendBudget SendGovernor::limitsLocked(const SendBudget& budget, SysTime now) const {
  int percent = warmUpPercent(linkedAt_, now);
  if (percent >= 100) return budget;
  return SendBudget{.groupPerHour = scaled(budget.groupPerHour, percent),
                    .groupPerDay = scaled(budget.groupPerDay, percent),
                    .privatePerHour = scaled(budget.privatePerHour, percent),
                    .privatePerDay = scaled(budget.privatePerDay, percent)};
}

std::string SendGovernor::pauseReasonLocked() const {
  return fmt::format("WhatsApp 限制了发送频率，群发和提醒暂停到 {}", clockText(pausedUntil_));
}

Admission SendGovernor::checkLocked(SendPriority priority, SendChannel channel,
                                    const SendBudget& budget, SysTime now, bool mark) {
  rollLocked(now);
  if (priority == SendPriority::Moderation)
    return Admission{.go = true, .retryAt = {}, .reason = {}, .firstHeld = false};
  if (priority == SendPriority::Outreach && now < pausedUntil_) {
    return {
        .go = false, .retryAt = pausedUntil_, .reason = pauseReasonLocked(), .firstHeld = false};
  }
  const SendBudget limits = limitsLocked(budget, now);
  const bool group = channel == SendChannel::Group;
  Count& used = group ? group_ : private_;
  const char* what = group ? "群消息" : "私信";
  if (used.day >= (group ? limits.groupPerDay : limits.privatePerDay)) {
    return {.go = false,
            .retryAt = dayEnds_,
            .reason = fmt::format("今日{}额度（{} 条）已用完，明天恢复", what,
                                  group ? limits.groupPerDay : limits.privatePerDay),
            .firstHeld = mark ? !std::exchange(used.heldDay, true) : false};
  }
  if (used.hour >= (group ? limits.groupPerHour : limits.privatePerHour)) {
    return {.go = false,
            .retryAt = hourEnds_,
            .reason = fmt::format("本小时{}额度（{} 条）已用完，{} 恢复", what,
                                  group ? limits.groupPerHour : limits.privatePerHour,
                                  clockText(hourEnds_)),
            .firstHeld = mark ? !std::exchange(used.heldHour, true) : false};
  }
  return Admission{.go = true, .retryAt = {}, .reason = {}, .firstHeld = false};
}

Admission SendGovernor::admit(SendPriority priority, SendChannel channel, const SendBudget& budget,
                              SysTime now) {
  MutexLock g(mu_);
  Admission verdict = checkLocked(priority, channel, budget, now, true);
  if (verdict.go) {
    Count& used = channel == SendChannel::Group ? group_ : private_;
    ++used.hour;
    ++used.day;
  }
  return verdict;
}

Admission SendGovernor::peek(SendChannel channel, const SendBudget& budget, SysTime now) {
  MutexLock g(mu_);
  Admission verdict = checkLocked(SendPriority::Outreach, channel, budget, now, false);
  if (verdict.go) verdict.retryAt = now;
  return verdict;
}

bool SendGovernor::rateRefused(SysTime now) {
  MutexLock g(mu_);
  if (now < pausedUntil_) return false;
  const bool repeat = pauses_ > 0 && now - pausedUntil_ < std::max(kBackOffMemory, lastPause_);
  lastPause_ = repeat ? std::min(lastPause_ * 2, kBackOffMax) : kBackOffFirst;
  pausedUntil_ = now + lastPause_;
  ++pauses_;
  unreported_ = true;
  return true;
}

void SendGovernor::resume() {
  MutexLock g(mu_);
  pausedUntil_ = SysTime{};
  unreported_ = false;
}

std::optional<std::string> SendGovernor::takeUnreportedPause(SysTime now) {
  MutexLock g(mu_);
  if (!std::exchange(unreported_, false) || now >= pausedUntil_) return std::nullopt;
  return pauseReasonLocked();
}

GovernorState SendGovernor::state(const SendBudget& budget, SysTime now) {
  MutexLock g(mu_);
  rollLocked(now);
  GovernorState out{.groupHour = group_.hour,
                    .groupDay = group_.day,
                    .privateHour = private_.hour,
                    .privateDay = private_.day,
                    .limits = limitsLocked(budget, now),
                    .warmUpDay = warmUpDay(linkedAt_, now),
                    .pausedUntil = std::nullopt,
                    .pauseReason = {},
                    .pauses = pauses_};
  if (now < pausedUntil_) {
    out.pausedUntil = pausedUntil_;
    out.pauseReason = pauseReasonLocked();
  }
  return out;
}

}  // namespace bw
