#include "outreach/alerts.hpp"

#include <nlohmann/json.hpp>

#include "actions/private.hpp"

namespace bw {

Account* pickSender(const Accounts& accounts, Account& account, bool connected) {
  for (const auto& other : accounts.all()) {
    if (other.get() == &account) continue;
    MutexLock g(other->mu);
    if (other->connected) return other.get();
  }
  return connected ? &account : nullptr;
}

void OutageAlerts::reportPause(Account& account, const std::string& label, bool connected,
                               std::int64_t notify) {
  Account* sender = pickSender(accounts_, account, connected);
  if (sender == nullptr) return;
  auto reason = account.governor.takeUnreportedPause(account.clock().now());
  if (!reason) return;
  // Not outreach (the paused account may have to send it itself), and it always goes.
  auto sent = sendPrivate(*sender, notify, fmt::format("【发送受限提醒】{}：{}", label, *reason),
                          SendPriority::Moderation);
  if (!sent) sender->say("发送受限提醒失败：{}", sent.error());
}

void OutageAlerts::tick() {
  auto global = global_.getGlobal();
  const AlertCfg& cfg = global->alert;
  if (!cfg.enabled || cfg.notifyQQ == 0) return;
  const auto delay = std::chrono::minutes(cfg.delayMin);
  for (const auto& owned : accounts_.all()) {
    Account& account = *owned;
    bool connected = false, alerted = false;
    SteadyTime downSince;
    std::int64_t self = 0;
    {
      MutexLock g(account.mu);
      connected = account.connected;
      alerted = account.alerted;
      downSince = account.downSince;
      self = account.selfID;
    }
    const std::string label =
        self != 0 ? fmt::format("{}（{}）", account.name, self) : account.name;
    reportPause(account, label, connected, cfg.notifyQQ);
    const auto down = account.clock().steadyNow() - downSince;
    std::string message;
    bool downAlert = false;
    if (!connected && !alerted && down >= delay) {
      message = fmt::format(
          "【掉线提醒】{} 已断开 {} 分钟，请检查电脑网络，或在手机上确认 WhatsApp "
          "的“已关联的设备”里本软件还在。",
          label, std::chrono::duration_cast<std::chrono::minutes>(down).count());
      downAlert = true;
    } else if (connected && alerted) {
      message = fmt::format("【恢复提醒】{} 已重新连接。", label);
    } else {
      continue;
    }
    Account* sender = pickSender(accounts_, account, connected);
    if (sender == nullptr) continue;
    // The operator's own alerts always go, whatever the send budget says.
    auto sent = sendPrivate(*sender, cfg.notifyQQ, message, SendPriority::Moderation);
    if (!sent) {
      sender->say("发送掉线提醒失败：{}", sent.error());
      continue;
    }
    MutexLock g(account.mu);
    account.alerted = downAlert;
  }
}

}  // namespace bw
