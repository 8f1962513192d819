// Outage alerts: when an account has been disconnected for the configured number
// of minutes, another connected account sends the operator a private message
// about it; when it is back, a second message says so (sent by the account
// itself when no other is connected). Through the same channel, once per pause,
// the operator hears that WhatsApp refused an account's send for its rate and
// the send governor paused its outreach (one try: a pause whose notice fails
// is only logged). The mark `alerted` of an account changes
// only when a message was delivered, so an undelivered one is tried again at
// the next tick. The settings are the `alert` section of the program-wide data.
//
// Thread safety: tick() runs on one thread at a time (the timer's, on the task
// pool: it waits for the messages to go out). Account fields are read and the
// mark written under the account lock, never held while sending.
#pragma once

#include <chrono>

#include "account/accounts.hpp"
#include "global/global_store.hpp"

namespace bw {

inline constexpr Duration kAlertTick = std::chrono::seconds(20);

// The account that reports on `account`: the first other account in
// configuration order that is connected now; else `account` itself when
// `connected`; else none.
Account* pickSender(const Accounts& accounts, Account& account, bool connected);

class OutageAlerts {
 public:
  OutageAlerts(const Accounts& accounts, const GlobalStore& global)
      : accounts_(accounts), global_(global) {}

  // One pass over the accounts in configuration order: a down alert for each
  // account down for at least delayMin minutes and not yet reported, a recovery
  // notice for each reported account that is connected again. Nothing while the
  // alert is off or has no recipient.
  void tick();

 private:
  // Tells `notify` about a back-off pause of `account` not yet reported.
  void reportPause(Account& account, const std::string& label, bool connected, std::int64_t notify);

  const Accounts& accounts_;
  const GlobalStore& global_;
};

}  // namespace bw
