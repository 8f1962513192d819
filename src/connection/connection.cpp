#include "connection/connection.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>

#include "connection/directory.hpp"

namespace bw {

namespace {

using namespace std::chrono_literals;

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

// Blocks until `signal` or `stop` is requested. Waits for nothing timed, so it
// needs no clock.
void waitEither(std::stop_token signal, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::stop_callback wake(signal, [&] {
    std::lock_guard g(mu);
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, stop, [&] { return signal.stop_requested(); });
}

// Waits until the attempt leaves "starting" (a QR code, a connection, a failure
// the client reported) or `signal` or `stop` is requested. False when
// kStartLimit passed first.
bool leftStarting(Account& account, std::stop_token signal, std::stop_token stop) {
  std::stop_callback wake(signal, [&] {
    std::lock_guard g(account.mu);
    account.statusChanged.notify_all();
  });
  std::unique_lock lock(account.mu);
  bool left = account.clock().waitFor(lock, account.statusChanged, kStartLimit, stop, [&] {
    return signal.stop_requested() || account.wa.state != kStateStarting;
  });
  return left || stop.stop_requested();
}

// Gives up an attempt still "starting": the account shows "disconnected" with
// `note` and the loop tries again after its pause.
void giveUpStarting(Account& account, std::string note) {
  {
    std::lock_guard g(account.mu);
    if (account.wa.state != kStateStarting) return;
    account.wa.state = kStateDisconnected;
    account.wa.note = note;
  }
  account.emitStatus();
  account.say("{}", note);
  restartConn(account);
}

std::optional<wa::Device> storedDevice(const Account& account, const wa::Client& cli) {
  auto device = cli.store()->device(Deadline(account.clock(), kStoreReadLimit));
  if (!device) return std::nullopt;
  return *device;
}

}  // namespace

Connections::Connections(wa::Backend* backend, Tasks& tasks, const GlobalStore& global,
                         FrameSink sink)
    : backend_(backend), tasks_(tasks), global_(global), route_{tasks, std::move(sink)} {
  if (backend_ != nullptr) {
    backend_->setDeviceProps(wa::DeviceProps{std::string(kDeviceName), kDevicePlatformDesktop});
  }
}

void Connections::start(Account& account) {
  if (backend_ == nullptr) {
    account.setState(kStateDisconnected, "没有可用的 WhatsApp 连接组件，这个号不会连接");
    return;
  }
  tasks_.spawn([this, &account](std::stop_token stop) { run(account, stop); });
  tasks_.spawn([this, &account](std::stop_token stop) {
    joinRequestLoop(account, global_, route_.sink, stop);
  });
}

void Connections::run(Account& account, std::stop_token stop) {
  do {
    runOnce(account, stop);
  } while (account.clock().sleepFor(kRetryPause, stop));
}

Result<std::shared_ptr<wa::Store>> Connections::openStore(std::string_view accountId) {
  if (backend_ == nullptr) return fail("没有可用的 WhatsApp 连接组件");
  return backend_->openStore(accountId);
}

void Connections::runOnce(Account& account, std::stop_token stop) {
  account.setState(kStateStarting, "");
  auto store = openStore(account.id);
  if (!store) {
    account.setState(kStateDisconnected, "无法打开本地会话库：" + store.error().text);
    account.say("无法打开会话库：{}", store.error());
    return;
  }
  auto device = (*store)->device(Deadline(account.clock(), kStoreReadLimit));
  if (!device) {
    account.setState(kStateDisconnected, device.error().text);
    return;
  }
  auto made = backend_->newClient(
      *store, [this, &account](const wa::Event& event) { handleEvent(account, event); },
      wa::ClientOptions{.autoReconnect = true, .autoTrustIdentity = true});
  if (!made) {
    account.setState(kStateDisconnected, "连接失败：" + made.error().text);
    account.say("连接 WhatsApp 失败：{}", made.error());
    return;
  }
  std::shared_ptr<wa::Client> cli = std::move(*made);
  std::stop_source signal;
  {
    std::lock_guard g(account.mu);
    account.wa.cli = cli;
    account.wa.stop = signal;
    account.wa.qr.clear();
    account.wa.pairCode.clear();
  }

  if (device->paired()) {
    if (auto connected = cli->connect(); !connected) {
      // The failed client stays in wa.cli until the next attempt replaces it.
      account.setState(kStateDisconnected, "连接失败：" + connected.error().text);
      account.say("连接 WhatsApp 失败：{}", connected.error());
      return;
    }
  } else {
    tasks_.spawn([this, &account, cli, token = signal.get_token()](std::stop_token taskStop) {
      pairLoop(account, cli, token, taskStop);
    });
  }

  if (!leftStarting(account, signal.get_token(), stop)) {
    giveUpStarting(account, device->paired() ? "连接 WhatsApp 超时，稍后自动重试"
                                             : "等待二维码超时，稍后自动重试");
  }
  waitEither(signal.get_token(), stop);
  cli->disconnect();
  std::lock_guard g(account.mu);
  account.wa.cli.reset();
  account.connected = false;
}

void Connections::pairLoop(Account& account, std::shared_ptr<wa::Client> cli,
                           std::stop_token signal, std::stop_token stop) {
  // Either the attempt's signal or the program's stop ends the pairing.
  std::stop_source ended;
  std::stop_callback onSignal(signal, [&] { ended.request_stop(); });
  std::stop_callback onStop(stop, [&] { ended.request_stop(); });
  std::stop_token token = ended.get_token();

  while (!token.stop_requested()) {
    auto channel = cli->qrChannel();
    if (!channel) {
      account.setState(kStateDisconnected, "获取二维码失败：" + channel.error().text);
      return;
    }
    std::shared_ptr<wa::QrChannel> qr = std::move(*channel);
    if (auto connected = cli->connect(); !connected) {
      qr->close();
      account.setState(kStateDisconnected, "连接失败：" + connected.error().text);
      return;
    }
    bool paired = false;
    while (auto item = qr->next(token)) {
      if (item->event == wa::QrEvent::Code) {
        {
          std::lock_guard g(account.mu);
          // An attempt that was given up meanwhile shows no more codes.
          if (account.wa.cli != cli || !account.wa.stop) break;
          account.wa.qr = item->code;
          account.wa.state = kStateQR;
          account.wa.note.clear();
        }
        account.emitStatus();
      } else if (item->event == wa::QrEvent::Success) {
        std::lock_guard g(account.mu);
        account.wa.qr.clear();
        account.wa.pairCode.clear();
        paired = true;
      }
    }
    qr->close();
    if (paired) return;
    // Not scanned in time (or the attempt ended): a fresh channel after a pause.
    cli->disconnect();
    {
      std::lock_guard g(account.mu);
      account.wa.qr.clear();
    }
    if (token.stop_requested()) return;
    if (!account.clock().sleepFor(kQrChannelPause, token)) return;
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
            std::lock_guard g(account.mu);
            account.connected = false;
            account.downSince = account.clock().now();
            if (account.wa.state == kStateConnected) account.wa.state = kStateDisconnected;
          }
          account.emitStatus();
          account.say("连接断开，正在重连…");
        } else if constexpr (std::is_same_v<T, wa::IncomingMessage>) {
          onWAMessage(account, e, route_);
        } else if constexpr (std::is_same_v<T, wa::JoinedGroup>) {
          rememberGroup(account, e.info);
        } else if constexpr (std::is_same_v<T, wa::TemporaryBan>) {
          std::string why = wa::describe(e);
          account.setState(kStateBanned, "WhatsApp 临时限制了这个号：" + why);
          account.say("被临时限制：{}", why);
        } else if constexpr (std::is_same_v<T, wa::GroupInfoChanged>) {
          onGroupInfo(account, e, route_);
        } else if constexpr (std::is_same_v<T, wa::PushNameChanged>) {
          bool own = false;
          if (e.user.isUser()) {
            std::lock_guard g(account.mu);
            own = account.selfID != 0 && decimalUser(e.user.user) == account.selfID;
          } else if (auto cli = client(account); cli && e.user.isLid()) {
            auto device = storedDevice(account, *cli);
            own = device && !device->lid.user.empty() && device->lid.user == e.user.user;
          }
          if (own) {
            std::lock_guard g(account.mu);
            account.nickname = e.newName;
          }
        } else if constexpr (std::is_same_v<T, wa::Connected>) {
          onConnected(account);
        } else if constexpr (std::is_same_v<T, wa::ConnectFailure>) {
          if (e.reason == 402 || e.reason == 406) {
            account.setState(
                kStateBanned,
                fmt::format("WhatsApp 拒绝连接（{} {}），号可能被限制或封禁", e.reason, e.message));
          }
        } else if constexpr (std::is_same_v<T, wa::LoggedOut>) {
          {
            std::lock_guard g(account.mu);
            account.connected = false;
          }
          account.setState(kStateLoggedOut, "这个号已在手机上退出了本软件的登录，请重新扫码");
          account.say("已退出登录：{}", wa::describeReason(e.reason));
          tasks_.spawn([&account](std::stop_token) {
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

void Connections::onConnected(Account& account) {
  std::optional<wa::Device> device;
  if (auto cli = client(account)) device = storedDevice(account, *cli);
  std::string nickname;
  std::int64_t self = 0;
  {
    std::lock_guard g(account.mu);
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
  tasks_.spawn([&account](std::stop_token stop) {
    if (!account.clock().sleepFor(kFirstGroupLoad, stop)) return;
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
      cli->pairPhone(Deadline(account.clock(), kPairCodeLimit),
                     wa::PairPhoneRequest{.phone = digits,
                                          .showPushNotification = true,
                                          .clientType = wa::PairClientType::Chrome,
                                          .clientDisplayName = std::string(kPairCompanionName)});
  if (!code) return std::unexpected(code.error());
  {
    std::lock_guard g(account.mu);
    account.wa.pairCode = *code;
  }
  account.emitStatus();
  return *code;
}

void unlink(Account& account) {
  if (auto cli = client(account)) {
    auto device = storedDevice(account, *cli);
    if (device && device->paired()) (void)cli->logout(Deadline(account.clock(), kLogoutLimit));
  }
  restartConn(account);
}

void restartConn(Account& account) {
  std::optional<std::stop_source> signal;
  {
    std::lock_guard g(account.mu);
    signal = std::move(account.wa.stop);
    account.wa.stop.reset();
  }
  if (signal) signal->request_stop();
}

void dropDevice(Account& account) {
  auto cli = client(account);
  if (!cli) return;
  if (auto store = cli->store()) {
    (void)store->deleteDevice(Deadline(account.clock(), kDeleteDeviceLimit));
  }
}

std::string digitsOnly(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= '0' && c <= '9') out.push_back(c);
  }
  return out;
}

}  // namespace bw
