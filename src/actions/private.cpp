#include "actions/private.hpp"

#include "actions/explain.hpp"
#include "actions/pacing.hpp"
#include "connection/directory.hpp"
#include "core/text.hpp"

namespace bw {

Result<void> sendPrivate(Account& account, std::int64_t user, std::string_view text) {
  auto cli = client(account);
  if (!cli) return fail("未连接");
  std::string message(trimSpace(text));
  if (message.empty()) return fail("消息为空");
  std::int64_t self = 0;
  {
    std::lock_guard g(account.mu);
    self = account.selfID;
  }
  const std::int64_t target = user == 0 ? self : user;
  Clock& clock = account.clock();

  wa::Jid chat;
  bool toSelf = false;
  if (target == self) {
    auto device = cli->store()->device(Deadline(clock, kDMContactLookupLimit));
    if (device && device->paired()) {
      chat = device->id.withoutDevice();
      toSelf = true;
    }
  }
  if (!toSelf) {
    chat = wa::makeJid(std::to_string(target), wa::kUserServer);
    auto contact = cli->store()->contact(Deadline(clock, kDMContactLookupLimit), chat);
    if (!contact || !contact->found) {
      return failf("{} 不在这个号的通讯录里：为避免骚扰陌生人，只能私信已有联系人（或发给自己）",
                   target);
    }
  }

  std::lock_guard dm(account.dmMu);
  if (account.stats().dmSent >= kDMPerDay) return failf("今日私信已达上限（{} 条）", kDMPerDay);
  if (!toSelf) {
    SysTime next = account.lastDM + kDMGap;
    if (clock.now() < next) clock.sleepUntil(next);
  }
  Deadline deadline(clock, kDMLimit);
  pace(account);
  if (auto sent = cli->sendMessage(deadline, chat, wa::TextContent{message}); !sent) {
    return std::unexpected(explainErr(sent.error()));
  }
  account.lastDM = clock.now();
  account.count(&Stats::dmSent);
  return {};
}

}  // namespace bw
