// The send governor of one account: budgets of messages per hour and per local
// day (group and private messages counted apart), lowered for a device linked
// less than kWarmUpDays ago, and a back-off that pauses outreach after WhatsApp
// refuses a send for sending too much. It only decides and counts; the callers
// wait, drop or fail as their priority says:
//   - moderation (deletions, removals, warnings) and the operator's own alerts
//     always go, and count;
//   - replies and welcomes go while the budget lasts, else they are dropped;
//   - outreach (broadcasts, scheduled notices, reminders, lead alerts) goes
//     while the budget lasts and no back-off pause runs, else it waits for
//     the time admit() names.
// Hours and days are those of the local wall clock.
//
// Thread safety: every member may be called from any thread; one short lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string>

#include "core/clock.hpp"
#include "core/mutex.hpp"
#include "core/thread_annotations.hpp"
#include "settings/settings.hpp"

namespace bw {

enum class SendPriority { Moderation, Reply, Outreach };
enum class SendChannel { Group, Private };

// The budgets of an established number. A day holds five hours at the hourly
// ceiling for group messages, so a number never sends at it all day; private
// messages keep the fixed daily limit of 100.
inline constexpr std::int64_t kGroupPerHour = 300;
inline constexpr std::int64_t kGroupPerDay = 1500;
inline constexpr std::int64_t kPrivatePerHour = 60;
inline constexpr std::int64_t kPrivatePerDay = 100;
// Percent of the budgets on day 1 to 14 after the device was linked.
inline constexpr int kWarmUpDays = 14;
inline constexpr std::array<int, kWarmUpDays> kWarmUpPercent = {20, 25, 30, 35, 40, 45, 50,
                                                                55, 60, 65, 70, 80, 90, 100};

// The back-off after a rate refusal: the first pause, and its ceiling when it
// doubles on repeat. A refusal within kBackOffMemory (or the last pause's
// length, when longer) after a pause ended doubles the next one; a later one
// starts over.
inline constexpr Duration kBackOffFirst = std::chrono::minutes(5);
inline constexpr Duration kBackOffMax = std::chrono::hours(6);
inline constexpr Duration kBackOffMemory = std::chrono::hours(1);

// Broadcast intervals and private-message pauses vary by this many percent
// either way (never below their minimums).
inline constexpr int kJitterPercent = 20;

// The budgets in force: the settings' figures, 0 standing for the default.
struct SendBudget {
  std::int64_t groupPerHour = kGroupPerHour;
  std::int64_t groupPerDay = kGroupPerDay;
  std::int64_t privatePerHour = kPrivatePerHour;
  std::int64_t privatePerDay = kPrivatePerDay;
};
SendBudget budgetOf(const SendBudgetCfg& cfg);

// The warm-up percent of a device linked at `linkedAt` (none: established).
int warmUpPercent(std::optional<SysTime> linkedAt, SysTime now);
// The warm-up day (1 to kWarmUpDays), 0 for an established device.
int warmUpDay(std::optional<SysTime> linkedAt, SysTime now);

// `base` varied uniformly by ±kJitterPercent, never below `floor`.
Duration jittered(Duration base, Duration floor, std::minstd_rand& dice);

// What the governor says about one send.
struct Admission {
  bool go = false;
  SysTime retryAt{};       // when not go: when to ask again
  std::string reason;      // when not go: the operator's words
  bool firstHeld = false;  // the first send this budget's hour or day held back
};

// Error code of a send the governor held back (its text says why and until
// when). It is none of the WhatsApp seam's codes.
inline constexpr int kSendOverBudget = 101;

// What the governor reports (for the panel and the health records).
struct GovernorState {
  std::int64_t groupHour = 0, groupDay = 0, privateHour = 0, privateDay = 0;
  SendBudget limits;  // with the warm-up applied
  int warmUpDay = 0;  // 0: established
  std::optional<SysTime> pausedUntil;
  std::string pauseReason;
  std::int64_t pauses = 0;  // back-off pauses so far
};

class SendGovernor {
 public:
  // The device's link date; none: linked before dates were kept, or not linked.
  void setLinkedAt(std::optional<SysTime> linkedAt);
  std::optional<SysTime> linkedAt() const;

  // Admits one send (and counts it) or says when to ask again.
  Admission admit(SendPriority priority, SendChannel channel, const SendBudget& budget,
                  SysTime now);
  // When an outreach send on `channel` would be admitted now or next (`now`
  // itself when it would go), without counting anything.
  Admission peek(SendChannel channel, const SendBudget& budget, SysTime now);

  // A send was refused for rate reasons. True when that starts a new pause
  // (the operator is to be told once); false while one runs.
  bool rateRefused(SysTime now);
  // Ends a running pause (the operator's "resume now").
  void resume();
  // The reason of a running pause not yet reported to the operator, taken once.
  std::optional<std::string> takeUnreportedPause(SysTime now);

  GovernorState state(const SendBudget& budget, SysTime now);

 private:
  struct Count {
    std::int64_t hour = 0, day = 0;
    bool heldHour = false, heldDay = false;  // a send was held back in this window
  };
  // Starts new windows when the hour or the day has turned.
  void rollLocked(SysTime now) BW_REQUIRES(mu_);
  SendBudget limitsLocked(const SendBudget& budget, SysTime now) const BW_REQUIRES(mu_);
  // `mark`: a held send counts for firstHeld.
  Admission checkLocked(SendPriority priority, SendChannel channel, const SendBudget& budget,
                        SysTime now, bool mark) BW_REQUIRES(mu_);
  std::string pauseReasonLocked() const BW_REQUIRES(mu_);

  mutable Mutex mu_;
  std::optional<SysTime> linkedAt_ BW_GUARDED_BY(mu_);
  SysTime hourEnds_ BW_GUARDED_BY(mu_){};
  SysTime dayEnds_ BW_GUARDED_BY(mu_){};
  Count group_ BW_GUARDED_BY(mu_);
  Count private_ BW_GUARDED_BY(mu_);
  SysTime pausedUntil_ BW_GUARDED_BY(mu_){};
  Duration lastPause_ BW_GUARDED_BY(mu_){};
  bool unreported_ BW_GUARDED_BY(mu_) = false;
  std::int64_t pauses_ BW_GUARDED_BY(mu_) = 0;
};

}  // namespace bw
