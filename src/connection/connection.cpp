#include "connection/connection.hpp"

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "connection/directory.hpp"

namespace bw {

namespace {

using namespace std::chrono_literals;

// The pause is fixed and does not grow with repeated failures.
constexpr Duration kRetryPause = 10s;
constexpr Duration kQrChannelPause = 3s;
constexpr Duration kFirstGroupLoad = 2s;
constexpr Duration kPairCodeLimit = 30s;
constexpr Duration kLogoutLimit = 10s;
constexpr Duration kDeleteDeviceLimit = 5s;
constexpr Duration kStoreReadLimit = 10s;
// How long an attempt may stay "starting" before the first QR code or the
// connection of a linked device.
constexpr Duration kStartLimit = 30s;

constexpr std::string_view kPairCompanionName = "Chrome (Windows)";

// A failed read and a missing answer look the same to callers, who must treat an empty result as
// "not known", not as "not linked".
std::optional<wa::Device> storedDevice(const Account& account, const wa::Client& cli) {
  auto device = cli.store()->device(account.deadline(kStoreReadLimit));
  if (!device) return std::nullopt;
  return *device;
}

// The connection is gone: outage alerts time the outage from now. Later news of
// the same outage (the socket closing after a logout, say) leaves that time alone.
void loseConnection(Account& account) BW_REQUIRES(account.mu) {
  if (!account.connected) return;
  account.connected = false;
  account.downSince = account.clock().steadyNow();
}

// The texts and lists a message's content points to.
std::size_t contentBytes(const wa::Content& content) {
  return std::visit(
      [](const auto& c) -> std::size_t {
        std::size_t n = 0;
        if constexpr (requires { c.text.size(); }) n += c.text.size();
        if constexpr (requires { c.caption.size(); }) n += c.caption.size();
        if constexpr (requires { c.mediaKey.size(); }) {
          n += c.url.size() + c.directPath.size() + c.mediaKey.size() + c.fileEncSha256.size() +
               c.fileSha256.size() + c.mimeType.size() + c.fileName.size() + c.title.size();
        }
        if constexpr (requires { c.card.vcard.size(); }) n += c.card.vcard.size();
        if constexpr (requires { c.cards.size(); }) {
          for (const auto& card : c.cards) n += sizeof(card) + card.vcard.size();
        }
        if constexpr (requires { c.context.mentioned.size(); }) {
          n += c.context.mentioned.size() * sizeof(wa::Jid);
        }
        return n;
      },
      content);
}

// About the memory a queued event takes: the job holding it, and the texts and
// lists it points to (short texts live inside their strings).
std::size_t queuedBytes(const wa::Event& event) {
  constexpr std::size_t kJob = sizeof(wa::Event) + 64;
  auto jids = [](const std::vector<wa::Jid>& list) { return list.size() * sizeof(wa::Jid); };
  return kJob + std::visit(
                    [&](const auto& e) -> std::size_t {
                      using T = std::decay_t<decltype(e)>;
                      if constexpr (std::is_same_v<T, wa::IncomingMessage>) {
                        return e.info.pushName.size() + contentBytes(e.content);
                      } else if constexpr (std::is_same_v<T, wa::GroupInfoChanged>) {
                        return jids(e.join) + jids(e.leave) + jids(e.promote) + jids(e.demote) +
                               e.name.value_or("").size() + e.topic.value_or("").size();
                      } else if constexpr (std::is_same_v<T, wa::JoinedGroup>) {
                        return e.info.participants.size() * sizeof(wa::GroupParticipant) +
                               e.info.name.size() + e.info.topic.size();
                      } else {
                        return 0;
                      }
                    },
                    event);
}

}  // namespace

// `backend` may be null; the account is then shown as disconnected with `unavailableNote`, or with
// a built-in text when that is empty. The device properties are set here, before this class makes
// its first client.
Connections::Connections(wa::Backend* backend, Runtime& runtime, const GlobalStore& global,
                         FrameSink sink, std::string unavailableNote)
    : backend_(backend),
      runtime_(runtime),
      global_(global),
      sink_(std::move(sink)),
      unavailableNote_(std::move(unavailableNote)) {
  if (backend_ != nullptr) {
    backend_->setDeviceProps(wa::DeviceProps{std::string(kDeviceName), kDevicePlatformDesktop});
  }
}

void Connections::post(Account& account, std::move_only_function<void()> step, std::size_t bytes) {
  if (account.events.post(std::move(step), bytes) || runtime_.stopping()) return;
  account.eventDrops.count();
}

// Queues `step` on account.events after the delay. Pass `timer` when the step may have to be
// cancelled; otherwise it will run and must itself check whether it still applies.
void Connections::after(Account& account, Duration delay, std::string name,
                        std::move_only_function<void()> step, std::uint64_t* timer) {
  Timers::Id id = runtime_.timers.after(delay, std::move(name), account.events, std::move(step));
  if (timer != nullptr) *timer = id;
}

// Call once per account: a second call would start another connection attempt and a second chain
// of join-request rounds.
void Connections::start(Account& account) {
  if (backend_ == nullptr) {
    account.setState(kStateDisconnected,
                     unavailableNote_.empty()
                         ? std::string("没有可用的 WhatsApp 连接组件，这个号不会连接")
                         : unavailableNote_);
    return;
  }
  post(account, [this, &account] { runOnce(account); });
  runtime_.timers.after(kJoinPollEvery, "join-request poller", runtime_.tasks,
                        [this, &account] { joinRequestRound(account); });
}

// The next round is scheduled after the poll has returned, so the rounds of one account do not
// overlap however long a poll takes.
void Connections::joinRequestRound(Account& account) {
  pollJoinRequests(account, global_, sink_, runtime_.token());
  runtime_.timers.after(kJoinPollEvery, "join-request poller", runtime_.tasks,
                        [this, &account] { joinRequestRound(account); });
}

Result<std::shared_ptr<wa::Store>> Connections::openStore(std::string_view accountId) {
  if (backend_ == nullptr) return fail("没有可用的 WhatsApp 连接组件");
  return backend_->openStore(accountId);
}

void Connections::retryLater(Account& account) {
  after(account, kRetryPause, "connection retry", [this, &account] { runOnce(account); });
}

void Connections::runOnce(Account& account) {
  if (runtime_.stopping()) return;
  account.setState(kStateStarting, "");
  auto store = openStore(account.id);
  if (!store) {
    account.setState(kStateDisconnected, "无法打开本地会话库：" + store.error().text);
    account.say("无法打开会话库：{}", store.error());
    retryLater(account);
    return;
  }
  auto device = (*store)->device(account.deadline(kStoreReadLimit));
  if (!device) {
    account.setState(kStateDisconnected, device.error().text);
    retryLater(account);
    return;
  }
  auto made = backend_->newClient(
      *store,
      [this, &account](wa::Event event) {
        std::size_t bytes = queuedBytes(event);
        post(
            account, [this, &account, event = std::move(event)] { handleEvent(account, event); },
            bytes);
      },
      wa::ClientOptions{.autoReconnect = true, .autoTrustIdentity = true});
  if (!made) {
    account.setState(kStateDisconnected, "连接失败：" + made.error().text);
    account.say("连接 WhatsApp 失败：{}", made.error());
    retryLater(account);
    return;
  }
  std::shared_ptr<wa::Client> cli = std::move(*made);
  std::uint64_t attempt = 0;
  {
    MutexLock g(account.mu);
    account.wa.cli = cli;
    attempt = ++account.wa.attempts;
    account.wa.attempt = attempt;
    account.wa.qr.clear();
    account.wa.pairCode.clear();
  }
  account.conn = ConnAttempt{};
  account.conn.number = attempt;
  account.conn.store = *store;
  account.conn.linked = device->paired();

  if (device->paired()) {
    if (auto connected = cli->connect(); !connected) {
      connectFailed(account, attempt, connected.error());
      return;
    }
  } else if (!startPairing(account, attempt)) {
    return;
  }
  after(
      account, kStartLimit, "connection start limit",
      [this, &account, attempt] { giveUpStarting(account, attempt); }, &account.conn.startLimit);
}

void Connections::connectFailed(Account& account, std::uint64_t attempt, const Error& error) {
  // The failed client stays in wa.cli until the next attempt replaces it.
  account.setState(kStateDisconnected, "连接失败：" + error.text);
  account.say("连接 WhatsApp 失败：{}", error);
  {
    MutexLock g(account.mu);
    if (account.wa.attempt == attempt) account.wa.attempt = 0;
  }
  account.conn = ConnAttempt{};
  retryLater(account);
}

// Opens a QR channel on the attempt's client and connects it. It runs first from runOnce and again
// after each channel that ended unscanned, with the same client and attempt number. False tells
// runOnce not to arm the start limit.
bool Connections::startPairing(Account& account, std::uint64_t attempt) {
  if (account.conn.number != attempt) return false;
  // The pause timer that led here has fired, so its id is no longer kept for cancelling.
  account.conn.qrPause = 0;
  auto cli = client(account);
  if (!cli) return false;
  auto channel = cli->qrChannel();
  if (!channel) {
    account.setState(kStateDisconnected, "获取二维码失败：" + channel.error().text);
    return false;
  }
  std::shared_ptr<wa::QrChannel> qr = std::move(*channel);
  account.conn.qr = qr;
  // Listening starts before connect, so that the first code is not missed. The callback holds the
  // channel weakly: a shared pointer stored inside the channel itself would keep it alive for
  // ever.
  qr->listen([this, &account, attempt,
              channel = std::weak_ptr<wa::QrChannel>(qr)](std::optional<wa::QrItem> item) {
    post(account, [this, &account, attempt, channel, item = std::move(item)]() mutable {
      if (auto q = channel.lock()) onQrItem(account, attempt, q, std::move(item));
    });
  });
  if (auto connected = cli->connect(); !connected) {
    // No network yet, or the engine is starting again: a fresh attempt follows,
    // so the account shows a QR code as soon as it can.
    account.conn.qr.reset();
    // conn.qr is already empty at this point, so an item the closing channel may still deliver is
    // ignored by onQrItem and does not start another channel.
    qr->close();
    connectFailed(account, attempt, connected.error());
    return false;
  }
  return true;
}

void Connections::onQrItem(Account& account, std::uint64_t attempt,
                           const std::shared_ptr<wa::QrChannel>& qr,
                           std::optional<wa::QrItem> item) {
  if (account.conn.number != attempt || account.conn.qr != qr) return;
  if (item) {
    if (item->event == wa::QrEvent::Code) {
      {
        MutexLock g(account.mu);
        if (account.wa.attempt != attempt) return;
        account.wa.qr = item->code;
        account.wa.state = kStateQR;
        account.wa.note.clear();
      }
      account.emitStatus();
    } else if (item->event == wa::QrEvent::Success) {
      {
        MutexLock g(account.mu);
        account.wa.qr.clear();
        account.wa.pairCode.clear();
      }
      account.conn.paired = true;
      account.noteLinked();
    } else if (item->event == wa::QrEvent::Error && !item->error.empty()) {
      // The connection behind the codes failed (no network, say): the account
      // says why until the next channel shows a code. The code shown can no
      // longer be scanned, nor can a pairing code of this channel be typed.
      {
        MutexLock g(account.mu);
        if (account.wa.attempt != attempt) return;
        account.wa.state = kStateDisconnected;
        account.wa.note = "连接失败：" + item->error;
        account.wa.qr.clear();
        account.wa.pairCode.clear();
      }
      account.emitStatus();
    }
    return;
  }
  // The channel ended. Not scanned in time: a fresh channel after a pause.
  account.conn.qr.reset();
  if (account.conn.paired) return;
  if (auto cli = client(account)) cli->disconnect();
  {
    MutexLock g(account.mu);
    account.wa.qr.clear();
    // A pairing code belongs to the channel that just ended.
    account.wa.pairCode.clear();
  }
  account.emitStatus();
  after(
      account, kQrChannelPause, "qr channel pause",
      [this, &account, attempt] { startPairing(account, attempt); }, &account.conn.qrPause);
}

void Connections::giveUpStarting(Account& account, std::uint64_t attempt) {
  if (account.conn.number != attempt) return;
  account.conn.startLimit = 0;
  std::string note =
      account.conn.linked ? "连接 WhatsApp 超时，稍后自动重试" : "等待二维码超时，稍后自动重试";
  {
    MutexLock g(account.mu);
    if (account.wa.attempt != attempt || account.wa.state != kStateStarting) return;
    account.wa.state = kStateDisconnected;
    account.wa.note = note;
  }
  account.emitStatus();
  account.say("{}", note);
  restartConn(account);
}

void Connections::restartConn(Account& account) {
  std::uint64_t attempt = 0;
  {
    MutexLock g(account.mu);
    attempt = std::exchange(account.wa.attempt, 0);
  }
  if (attempt != 0) post(account, [this, &account, attempt] { endAttempt(account, attempt); });
}

void Connections::endAttempt(Account& account, std::uint64_t attempt) {
  if (closeAttempt(account, attempt)) retryLater(account);
}

bool Connections::closeAttempt(Account& account, std::uint64_t attempt) {
  if (account.conn.number != attempt) return false;
  runtime_.timers.cancel(account.conn.startLimit);
  runtime_.timers.cancel(account.conn.qrPause);
  if (auto qr = std::exchange(account.conn.qr, nullptr)) qr->close();
  std::shared_ptr<wa::Client> cli;
  {
    MutexLock g(account.mu);
    cli = std::move(account.wa.cli);
    account.wa.cli.reset();
    loseConnection(account);
  }
  if (cli) cli->disconnect();
  // The session database closes once its last holder lets go.
  account.conn = ConnAttempt{};
  return true;
}

void Connections::endBan(Account& account, std::uint64_t attempt) {
  {
    MutexLock g(account.mu);
    if (account.wa.attempt != attempt || account.wa.state != kStateBanned) return;
    account.wa.attempt = 0;
  }
  // Neither the client nor WhatsApp reconnects a banned device: a fresh attempt
  // connects at once. While a lengthened ban lasts, WhatsApp answers it with the
  // time left, and this comes again then.
  if (closeAttempt(account, attempt)) runOnce(account);
}

// Logs the account out at WhatsApp and starts over. The device must be gone before the restart,
// because runOnce chooses between login and QR code by what the store still holds.
void Connections::unlink(Account& account) {
  if (auto cli = client(account)) {
    auto device = storedDevice(account, *cli);
    if (device && device->paired()) {
      if (auto out = cli->logout(account.deadline(kLogoutLimit)); !out) {
        // The operator asked for a new link: without WhatsApp's word the device is
        // forgotten here all the same, so the next attempt shows a QR code.
        account.say(
            "退出登录失败（{}"
            "），已删除本机保存的设备；手机的已关联设备列表可能仍会显示它，直到它过期",
            out.error());
        dropDevice(account);
      }
    }
  }
  restartConn(account);
}

void Connections::closeAll(const std::vector<std::unique_ptr<Account>>& accounts) {
  for (const auto& account : accounts) {
    std::shared_ptr<wa::Client> cli;
    {
      MutexLock g(account->mu);
      account->wa.attempt = 0;
      cli = std::move(account->wa.cli);
      account->wa.cli.reset();
      account->connected = false;
    }
    if (cli) cli->disconnect();
  }
}

void Connections::handleEvent(Account& account, const wa::Event& event) {
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, wa::PairSuccess>) {
          account.say("扫码成功，正在登录 {}", e.id.user);
        } else if constexpr (std::is_same_v<T, wa::ClientOutdated>) {
          account.setState(kStateDisconnected, "WhatsApp 要求升级客户端库，请更新本软件");
        } else if constexpr (std::is_same_v<T, wa::Disconnected>) {
          {
            MutexLock g(account.mu);
            loseConnection(account);
            if (account.wa.state == kStateConnected) account.wa.state = kStateDisconnected;
          }
          account.emitStatus();
          account.say("连接断开，正在重连…");
        } else if constexpr (std::is_same_v<T, wa::IncomingMessage>) {
          onWAMessage(account, e, sink_);
        } else if constexpr (std::is_same_v<T, wa::JoinedGroup>) {
          rememberGroup(account, e.info);
        } else if constexpr (std::is_same_v<T, wa::TemporaryBan>) {
          std::string why = wa::describe(e);
          account.setState(kStateBanned, "WhatsApp 临时限制了这个号：" + why);
          account.say("被临时限制：{}", why);
          if (e.expire > Duration::zero()) {
            after(account, e.expire, "ban end",
                  [this, &account, attempt = account.conn.number] { endBan(account, attempt); });
          }
        } else if constexpr (std::is_same_v<T, wa::GroupInfoChanged>) {
          onGroupInfo(account, e, sink_);
        } else if constexpr (std::is_same_v<T, wa::PushNameChanged>) {
          bool own = false;
          if (e.user.isUser()) {
            MutexLock g(account.mu);
            own = account.selfID != 0 && decimalUser(e.user.user) == account.selfID;
          } else if (auto cli = client(account); cli && e.user.isLid()) {
            auto device = storedDevice(account, *cli);
            own = device && !device->lid.user.empty() && device->lid.user == e.user.user;
          }
          if (own) {
            MutexLock g(account.mu);
            account.nickname = e.newName;
          }
        } else if constexpr (std::is_same_v<T, wa::Connected>) {
          onConnected(account);
        } else if constexpr (std::is_same_v<T, wa::ConnectError>) {
          onConnectError(account, e);
        } else if constexpr (std::is_same_v<T, wa::ConnectFailure>) {
          // 403: WhatsApp forbids the number, as the client library names it.
          if (e.reason == 402 || e.reason == 403 || e.reason == 406) {
            account.setState(
                kStateBanned,
                fmt::format("WhatsApp 拒绝连接（{} {}），号可能被限制或封禁", e.reason, e.message));
          }
        } else if constexpr (std::is_same_v<T, wa::LoggedOut>) {
          // Clears `connected` and stamps the outage in one hold.
          account.setState(kStateLoggedOut, "这个号已在手机上退出了本软件的登录，请重新扫码");
          account.say("已退出登录：{}", wa::describeReason(e.reason));
          (void)runtime_.tasks.post([this, &account] {
            dropDevice(account);
            restartConn(account);
          });
        } else if constexpr (std::is_same_v<T, wa::StreamReplaced>) {
          account.setState(kStateDisconnected,
                           "这个号的登录被另一处顶掉了（同一会话在别处运行？）");
        }
      },
      event);
}

void Connections::onConnectError(Account& account, const wa::ConnectError& e) {
  std::string note = "连接失败：" + e.error;
  {
    MutexLock g(account.mu);
    // Banned or logged out keep their own note; the client retries with
    // back-off, so the line is logged when the reason changes, not per attempt.
    if (account.connected || account.wa.note == note ||
        (account.wa.state != kStateStarting && account.wa.state != kStateDisconnected)) {
      return;
    }
    account.wa.state = kStateDisconnected;
    account.wa.note = std::move(note);
  }
  account.emitStatus();
  account.say("连接 WhatsApp 失败：{}，稍后自动重试", e.error);
}

void Connections::onConnected(Account& account) {
  std::optional<wa::Device> device;
  if (auto cli = client(account)) device = storedDevice(account, *cli);
  std::string nickname;
  std::int64_t self = 0;
  {
    MutexLock g(account.mu);
    account.connected = true;
    if (device && device->paired()) {
      account.selfID = decimalUser(device->id.user);
      account.nickname = device->pushName;
    }
    account.wa.state = kStateConnected;
    account.wa.note.clear();
    account.wa.qr.clear();
    account.wa.pairCode.clear();
    nickname = account.nickname;
    self = account.selfID;
  }
  account.say("WhatsApp 已连接：{}（{}）", nickname, self);
  account.emitStatus();
  runtime_.timers.after(kFirstGroupLoad, "first group load", runtime_.work, [&account] {
    if (auto loaded = loadGroups(account); !loaded) {
      account.say("读取群列表失败：{}", loaded.error());
    }
  });
}

Result<std::string> pairWithPhone(Account& account, std::string_view phone) {
  constexpr std::string_view kNotPairing = "账号当前不在待配对状态";
  auto cli = client(account);
  if (!cli) return fail(std::string(kNotPairing));
  auto device = storedDevice(account, *cli);
  if (!device || device->paired()) return fail(std::string(kNotPairing));
  std::string digits = digitsOnly(phone);
  if (digits.size() < 8) return fail("请输入含国家区号的手机号，例如 8613800138000");
  if (!cli->isConnected()) return fail("还没连上 WhatsApp，请稍后再试");
  auto code =
      cli->pairPhone(account.deadline(kPairCodeLimit),
                     wa::PairPhoneRequest{.phone = digits,
                                          .showPushNotification = true,
                                          .clientType = wa::PairClientType::Chrome,
                                          .clientDisplayName = std::string(kPairCompanionName)});
  if (!code) return std::unexpected(code.error());
  {
    MutexLock g(account.mu);
    account.wa.pairCode = *code;
  }
  account.emitStatus();
  return *code;
}

// Deletes the stored device through the current client's store; without a client nothing happens.
// A failed deletion is not reported, so callers cannot rely on the device being gone.
void dropDevice(Account& account) {
  auto cli = client(account);
  if (!cli) return;
  if (auto store = cli->store()) {
    (void)store->deleteDevice(account.deadline(kDeleteDeviceLimit));
  }
}

// Keeps ASCII digits and drops the rest, so the result is empty for text without any.
std::string digitsOnly(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= '0' && c <= '9') out.push_back(c);
  }
  return out;
}

}  // namespace bw
