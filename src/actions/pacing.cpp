#include "actions/pacing.hpp"

#include <algorithm>
#include <random>

namespace bw {

void pace(Account& account) {
  Clock& clock = account.clock();
  std::lock_guard gate(account.sendMu);
  SysTime next = account.lastSend + kSendGap;
  if (clock.now() < next) clock.sleepUntil(next);
  account.lastSend = clock.now();
}

Duration drawPause(Account& account) {
  std::uniform_int_distribution<int> spread(0, kPauseSpreadMs - 1);
  std::lock_guard g(account.mu);
  return kPauseBase + std::chrono::milliseconds(spread(account.pauseDice));
}

void humanPause(Account& account, const Deadline& deadline) {
  Clock& clock = account.clock();
  clock.sleepUntil(std::min(clock.now() + drawPause(account), deadline.at()));
}

void typing(Account& account, const Deadline& deadline, wa::Client& client, const wa::Jid& chat) {
  (void)client.sendChatPresence(deadline, chat, wa::ChatPresence::Composing,
                                wa::PresenceMedia::Text);
  humanPause(account, deadline);
}

}  // namespace bw
