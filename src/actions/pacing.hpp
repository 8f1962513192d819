// The account's sending discipline: every send passes the account's send gate
// (Account::sendGate) at least 1.5 seconds after the previous one, in the order
// the sends came, and group messages and member removals wait a short random
// pause first (400 ms plus 0-899 ms), group messages behind the typing
// indicator.
//
// Thread safety: a send waits its turn in the gate's queue, which holds neither
// a thread nor a lock; the send itself runs on the runtime's work pool when its
// turn comes. humanPause() takes the account lock only to draw the pause.
// Callers hold no lock of the account.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "account/account.hpp"
#include "account/send_governor.hpp"
#include "core/clock.hpp"
#include "core/completion.hpp"
#include "core/error.hpp"
#include "wa/client.hpp"
#include "wa/jid.hpp"

namespace bw {

inline constexpr Duration kPauseBase = std::chrono::milliseconds(400);
inline constexpr int kPauseSpreadMs = 900;  // the random part: 0 to 899 ms

inline constexpr std::string_view kSendQueueFull = "发送排队已满，请稍后再试";
inline constexpr std::string_view kQuitting = "程序正在退出";

using SendJob = std::move_only_function<Result<void>()>;

// Runs `send` on the work pool when the account's turn at the send gate comes
// and hands its result back. Without running it: kSendQueueFull when too many
// sends wait already, kQuitting once the program stops, and the time-out
// ("操作超时") as soon as the gate finds `deadline` passed before the turn came,
// so a send that could only fail takes no turn from the ones behind it.
[[nodiscard]] Future<Result<void>> pace(Account& account, const Deadline& deadline, SendJob send);

// A send's result, waited for until `deadline` passes (plus a moment for the
// send to report its own time-out) or the program stops.
[[nodiscard]] Result<void> awaitSend(Account& account, Future<Result<void>> sent,
                                     const Deadline& deadline);

// The code of the error of a send whose deadline passed before its turn came
// (its text is "操作超时"): it never started, and the gate logs a burst of such
// drops in one line, so callers leave them out of their own failure lines. It
// is none of the WhatsApp seam's codes, so explainErr leaves the error alone.
inline constexpr int kSendNotStarted = 100;

// The error of a send whose deadline passed: "操作超时".
[[nodiscard]] Error sendTimedOut();

// A result that is known before anything is queued.
[[nodiscard]] Future<Result<void>> sendResult(Result<void> result);

// Asks the account's governor for one send (and counts it). The governor's
// words when it holds the send back, with the code kSendOverBudget; the first
// reply or welcome it drops in an hour or day is logged, the others only
// counted.
[[nodiscard]] Result<void> admitSend(Account& account, SendPriority priority, SendChannel channel);

// A send `result` that WhatsApp refused for rate reasons starts the governor's
// back-off pause (logged once per pause).
void noteRefusal(Account& account, const Result<void>& result);

// When outreach on `channel` may go next: now, or the governor's time and
// words (kSendOverBudget).
Admission outreachTurn(Account& account, SendChannel channel);

// The steady time of the wall-clock time `at`.
SteadyTime steadyAt(const Clock& clock, SysTime at);

// `base` varied by the governor's jitter (never below `floor`) with the
// account's dice.
Duration jitteredGap(Account& account, Duration base, Duration floor);

// The random pause: 400 ms plus a whole number of milliseconds drawn uniformly
// from 0 to 899 with the account's dice.
Duration drawPause(Account& account);

// Waits for a drawn pause, or until the deadline passes or ends, whichever is
// first.
void humanPause(Account& account, const Deadline& deadline);

// Shows the typing indicator in `chat` (its result is ignored), then humanPause.
void typing(Account& account, const Deadline& deadline, wa::Client& client, const wa::Jid& chat);

}  // namespace bw
