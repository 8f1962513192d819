// The account's sending discipline: every send passes one gate at least 1.5
// seconds after the previous one, and group messages and member removals wait a
// short random pause first (400 ms plus 0-899 ms), group messages behind the
// typing indicator.
//
// Thread safety: pace() holds the account's send gate `sendMu` while it sleeps,
// so concurrent senders of one account go through one at a time; it never holds
// the account lock. humanPause() takes the account lock only to draw the pause.
// Callers must hold neither `mu` nor `sendMu`.
#pragma once

#include <chrono>

#include "account/account.hpp"
#include "core/clock.hpp"
#include "wa/client.hpp"
#include "wa/jid.hpp"

namespace bw {

inline constexpr Duration kSendGap = std::chrono::milliseconds(1500);
inline constexpr Duration kPauseBase = std::chrono::milliseconds(400);
inline constexpr int kPauseSpreadMs = 900;  // the random part: 0 to 899 ms

// Returns when the account's next send may start, and marks it as started.
void pace(Account& account);

// The random pause: 400 ms plus a whole number of milliseconds drawn uniformly
// from 0 to 899 with the account's dice.
Duration drawPause(Account& account);

// Waits for a drawn pause, or until the deadline passes, whichever is first.
void humanPause(Account& account, const Deadline& deadline);

// Shows the typing indicator in `chat` (its result is ignored), then humanPause.
void typing(Account& account, const Deadline& deadline, wa::Client& client, const wa::Jid& chat);

}  // namespace bw
