// Connections, QR codes, pairing and faults of the simulated network.
#include <fmt/format.h>

#include "wa/sim/whatsapp_service.hpp"

namespace bw::wa::sim {

namespace {

// Bounds the linear backoff of scheduleReconnect(): with the default step of 2 seconds the 15th
// attempt waits 30 seconds, and later ones wait no longer.
constexpr Duration kMaxReconnectDelay = std::chrono::seconds(30);
constexpr std::string_view kNoNetwork =
    "couldn't dial whatsapp web websocket: dial tcp: connect: network is unreachable";
// 32 characters, without 0, I, O and U, so each character of a pairing code takes five bits of the
// serial it is made from.
constexpr std::string_view kPairAlphabet = "123456789ABCDEFGHJKLMNPQRSTVWXYZ";

// Names the platform of a device linked by QR code, from the number in the device props. An
// unmapped number stays visible in the name: 42 gives "PLATFORM_42".
std::string platformName(int platformType) {
  switch (platformType) {
    case 7:
      return "DESKTOP";
    case 1:
      return "CHROME";
    default:
      return fmt::format("PLATFORM_{}", platformType);
  }
}

// Counterpart of platformName() for links made with a pairing code. The switch has no default, so
// a value outside the enumerators also ends at "UNKNOWN".
std::string pairPlatformName(PairClientType type) {
  switch (type) {
    case PairClientType::Chrome:
      return "CHROME";
    case PairClientType::Edge:
      return "EDGE";
    case PairClientType::Firefox:
      return "FIREFOX";
    case PairClientType::Safari:
      return "SAFARI";
    case PairClientType::Unknown:
      break;
  }
  return "UNKNOWN";
}

// "abcd-efgh", "ABCD EFGH" -> "ABCDEFGH"
std::string normalizePairCode(std::string_view code) {
  std::string out;
  // Drops dashes and spaces and raises only a-z. Other characters stay, so a mistyped code fails
  // the comparison in confirmPairingCode() instead of being repaired.
  for (char c : code) {
    if (c == '-' || c == ' ') continue;
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return out;
}

// Gives the first name for a contact: "Ana Lopez" becomes "Ana". A name without a space is
// returned whole, and one that starts with a space gives an empty string.
std::string firstWord(std::string_view name) {
  auto space = name.find(' ');
  return std::string(space == std::string_view::npos ? name : name.substr(0, space));
}

}  // namespace

// The checks go from the most to the least final state, so a closed client reports that and not a
// missing connection. pairPhone() passes needLogin as false because it has to work before there is
// a login.
std::optional<Error> WhatsAppService::checkRequest(const ClientState& c, bool needLogin) const {
  if (stopping_ || c.closed) return closed();
  if (!c.socket) return notConnected();
  if (needLogin && !c.loggedIn) return notLoggedIn();
  return std::nullopt;
}

Duration WhatsAppService::slowFor(std::string_view account, std::string_view op) const {
  Duration slow{};
  // Looks up the delay of this function and the account-wide one stored under the empty name, and
  // the longer wins: 2 seconds for "sendMessage" and 5 seconds for everything make a send wait 5.
  for (std::string_view key : {op, std::string_view()}) {
    auto it = slow_.find(std::make_pair(std::string(account), std::string(key)));
    if (it != slow_.end()) slow = std::max(slow, it->second);
  }
  return slow;
}

// ---- Connecting.

Result<std::shared_ptr<QrChannel>> WhatsAppService::qrChannel(ClientState& c) {
  MutexLock g(mu_);
  if (stopping_ || c.closed) return std::unexpected(closed());
  // The channel has to exist before the socket opens, because connect() is where the first code is
  // started, and it does so only for a channel that is already there.
  if (c.socket)
    return std::unexpected(
        seamError(ErrorCode::BadRequest, "GetQRChannel must be called before connecting"));
  auto linked = c.store->linked();
  if (!linked) return std::unexpected(linked.error());
  if (*linked) {
    return std::unexpected(
        seamError(ErrorCode::BadRequest,
                  "GetQRChannel can only be called when there's no user ID in the client's Store"));
  }
  // A second call replaces the channel. The older one is closed because no code will be pushed to
  // it any more.
  if (c.qr) c.qr->close();
  c.qr = std::make_shared<QrChannel>();
  return c.qr;
}

Result<void> WhatsAppService::connect(ClientState& c) {
  MutexLock g(mu_);
  if (stopping_ || c.closed) return std::unexpected(closed());
  if (c.socket) {
    return std::unexpected(seamError(ErrorCode::Conflict, "websocket is already connected"));
  }
  // Tested before any state changes, so a refused call leaves wantOnline as it was and schedules
  // no attempt by itself.
  if (cut_.contains(c.account)) {
    return std::unexpected(seamError(ErrorCode::NotConnected, std::string(kNoNetwork)));
  }
  auto linked = c.store->linked();
  if (!linked) return std::unexpected(linked.error());
  c.socket = true;
  c.wantOnline = true;
  c.reconnectErrors = 0;
  // The call succeeds with an open socket, but neither login nor QR codes start: the client counts
  // as connected and not logged in.
  if (stalled_.contains(c.account)) return {};
  // An unlinked client without an open channel just stays connected, which is the state
  // pairPhone() needs.
  if (*linked) {
    login(c);
  } else if (c.qr && !c.qr->closed()) {
    startQr(c);
  }
  return {};
}

// Ends the connection at the program's own request, so nothing is emitted and no reconnection is
// planned.
void WhatsAppService::disconnect(ClientState& c) {
  MutexLock g(mu_);
  c.wantOnline = false;
  goOffline(c, false);
}

bool WhatsAppService::isConnected(const ClientState& c) const {
  MutexLock g(mu_);
  return c.socket;
}

bool WhatsAppService::isLoggedIn(const ClientState& c) const {
  MutexLock g(mu_);
  return c.loggedIn;
}

// Matches the identity in the session database against the devices the world knows and reports the
// outcome as an event, not as a return value. Expects an open socket; the failing paths close it
// again through goOffline().
void WhatsAppService::login(ClientState& c) {
  auto linked = c.store->linked();
  if (!linked) {
    log_.say("", "模拟网络读取会话库失败：{}", linked.error());
    goOffline(c, true);
    emit(c, Disconnected{});
    return;
  }
  SimPhone* phone = nullptr;
  const SimDevice* device = nullptr;
  if (*linked) {
    const Device& d = (*linked)->device;
    phone = world_.phone(d.id.user);
    if (phone != nullptr) {
      for (const auto& sd : phone->devices) {
        // The number alone is not enough: after the only device of a phone is removed, the next
        // link gets number 1 again, and the secret tells the old session from the new one.
        if (sd.device == d.id.device && sd.secret == (*linked)->secret) device = &sd;
      }
    }
  }
  // Also reached when the store holds no link or the phone is not in the world. The true marks a
  // logout found while connecting; logoutFromPhone() sends false for a live one.
  if (device == nullptr) {
    goOffline(c, false);
    emit(c, LoggedOut{true, 401});
    return;
  }
  std::int64_t now = unixMs(clock_.now());
  // Reports the time still left, not the full length of the ban. No reconnection is scheduled, so
  // the program has to connect again after the ban ends.
  if (phone->banUntilMs > now) {
    goOffline(c, false);
    emit(c, TemporaryBan{phone->banCode, std::chrono::milliseconds(phone->banUntilMs - now)});
    return;
  }
  // One session per linked device: an older connection of it is pushed out.
  for (const auto& other : clients_) {
    if (other.get() == &c || !other->loggedIn || other->account != c.account) continue;
    goOffline(*other, false);
    emit(*other, StreamReplaced{});
  }
  c.loggedIn = true;
  c.phone = phone->number;
  c.device = device->device;
  c.reconnectErrors = 0;
  if ((*linked)->device.pushName != phone->pushName) (void)c.store->setOwnPushName(phone->pushName);
  // Contacts are written before Connected is emitted, so a handler of that event can already find
  // them in the store.
  syncContacts(c, *phone);
  emit(c, Connected{});
}

// Copies entries of the phone's address book into the client's store. An empty `numbers` selects
// all of them.
void WhatsAppService::syncContacts(ClientState& c, const SimPhone& phone,
                                   const std::vector<std::string>& numbers) {
  std::set<std::string_view> wanted(numbers.begin(), numbers.end());
  std::vector<SimStore::SharedContact> shared;
  for (const auto& saved : phone.contacts) {
    if (!wanted.empty() && !wanted.contains(saved.number)) continue;
    SimStore::SharedContact entry{makeJid(saved.number, kUserServer),
                                  ContactInfo{true, firstWord(saved.name), saved.name, "", ""},
                                  Jid{}};
    // A saved number with no phone in the world keeps its saved name but gets no push name,
    // business name or LID.
    if (const SimPhone* other = world_.phone(saved.number)) {
      entry.info.pushName = other->pushName;
      entry.info.businessName = other->businessName;
      entry.lid = lidJid(*other);
    }
    shared.push_back(std::move(entry));
  }
  (void)c.store->putContacts(shared);
}

// Common end of a connection: resets the session, ends any pairing and decides about reconnecting.
// It emits nothing; callers emit the event that fits the cause afterwards.
void WhatsAppService::goOffline(ClientState& c, bool reconnect) {
  // Read before the reset below, because only a session that was logged in may reconnect by
  // itself.
  bool wasLoggedIn = c.loggedIn;
  c.socket = false;
  c.loggedIn = false;
  c.phone.clear();
  c.device = 0;
  endPairing(c);
  cancelTimer(c.reconnectTimer);
  // If any condition fails, wantOnline is cleared too, so the client stays offline until connect()
  // is called.
  if (reconnect && wasLoggedIn && c.wantOnline && c.options.autoReconnect && !c.closed) {
    scheduleReconnect(c);
  } else {
    c.wantOnline = false;
  }
}

void WhatsAppService::scheduleReconnect(ClientState& c) {
  // Counts the attempt first, so the default delays run 2, 4, 6 seconds and so on. A login or a
  // new connect() resets the count.
  ++c.reconnectErrors;
  Duration delay =
      std::min<Duration>(options_.reconnectDelay * c.reconnectErrors, kMaxReconnectDelay);
  // The timer holds a shared pointer, so the client state stays alive until the callback is gone.
  auto self = c.shared_from_this();
  c.reconnectTimer = addTimer(delay, [this, self]() BW_REQUIRES(mu_) {
    // This timer has fired, so its id is forgotten before goOffline() could cancel it or a new one
    // is stored.
    self->reconnectTimer = 0;
    // During the wait the client may have been closed, or connected through connect().
    if (self->closed || !self->wantOnline || self->socket) return;
    if (cut_.contains(self->account)) {
      emit(*self, ConnectError{std::string(kNoNetwork)});
      // A cut account keeps trying, with one ConnectError per attempt and a growing delay, until
      // the cut is lifted.
      scheduleReconnect(*self);
      return;
    }
    self->socket = true;
    if (!stalled_.contains(self->account)) login(*self);
  });
}

// ---- QR codes and pairing.

void WhatsAppService::startQr(ClientState& c) {
  c.qrIndex = 0;
  nextQr(c.shared_from_this());
}

// Shows one code and sets a timer that calls it again. The chain ends when the client goes
// offline, the reader closes the channel or the codes run out.
void WhatsAppService::nextQr(const std::shared_ptr<ClientState>& c) {
  c->qrTimer = 0;
  if (!c->qr || c->closed || !c->socket) return;
  if (c->qr->closed()) {  // the program stopped reading
    c->qr.reset();
    c->qrCode.clear();
    return;
  }
  // With the defaults this comes after six codes, 60 + 5 * 20 = 160 seconds from the first. The
  // socket stays open.
  if (c->qrIndex >= options_.qrCodes) {
    c->qr->push(QrItem{QrEvent::Timeout, "", {}, ""});
    c->qr.reset();
    c->qrCode.clear();
    return;
  }
  Duration timeout = c->qrIndex == 0 ? options_.firstQrTimeout : options_.qrTimeout;
  ++c->qrIndex;
  // Overwriting the code is what expires the previous one, since scanCode() compares only with the
  // current text.
  c->qrCode = fmt::format("2@{:016x}{:016x},{:016x},{:016x}", nextSerial(), nextSerial(),
                          nextSerial(), nextSerial());
  c->qr->push(QrItem{QrEvent::Code, c->qrCode, timeout, ""});
  c->qrTimer = addTimer(timeout, [this, c]() BW_REQUIRES(mu_) { nextQr(c); });
}

// Drops both ways of linking, QR code and pairing code. Repeated calls do no harm: the second
// finds no channel and empty fields.
void WhatsAppService::endPairing(ClientState& c, std::string_view error) {
  if (c.qr) {
    // Must go out before the channel is closed and released.
    if (!error.empty()) c.qr->push(QrItem{QrEvent::Error, "", {}, std::string(error)});
    c.qr->close();
    c.qr.reset();
  }
  c.qrCode.clear();
  cancelTimer(c.qrTimer);
  c.pairPhone.clear();
  c.pairCode.clear();
  c.pairName.clear();
  c.pairPlatform.clear();
}

Result<std::string> WhatsAppService::pairPhone(ClientState& c, const Deadline& d,
                                               const PairPhoneRequest& r) {
  return request<std::string>(
      c, d, "pairPhone", false, [&]() BW_REQUIRES(mu_) -> Result<std::string> {
        NetLogEntry e = logEntry(c.account, "pair_code", {}, r.phone);
        // Refusals are recorded in the network log with their error text, not only returned.
        auto refuse = [&](Error err) BW_REQUIRES(mu_) -> Result<std::string> {
          e.error = err.text;
          record(e);
          return std::unexpected(err);
        };
        if (c.loggedIn)
          return refuse(seamError(ErrorCode::Conflict, "client is already logged in"));
        // Catches an empty number and one with any character besides digits, such as a leading
        // plus. The next check refuses up to 6 digits, so 7 is the shortest accepted length.
        if (r.phone.empty() || digitsOf(r.phone) != r.phone) return refuse(iqError(400));
        if (r.phone.size() <= 6)
          return refuse(seamError(ErrorCode::BadRequest, "phone number too short"));
        if (r.phone.front() == '0') {
          return refuse(seamError(ErrorCode::BadRequest,
                                  "international phone number required (must not start with 0)"));
        }
        if (world_.phone(r.phone) == nullptr) return refuse(iqError(404));
        std::string code;
        std::uint64_t bits = nextSerial();
        // Writes the serial in base 32, lowest digit first. A serial of 33 gives 2, 2 and then six
        // times 1, shown as "2211-1111".
        for (int i = 0; i < 8; ++i) {
          code.push_back(kPairAlphabet[bits % kPairAlphabet.size()]);
          bits /= kPairAlphabet.size();
        }
        // A new request overwrites the earlier one, so only the latest code of a client can be
        // confirmed. It is kept without the dash, the form normalizePairCode() produces.
        c.pairPhone = r.phone;
        c.pairCode = code;
        c.pairName = r.clientDisplayName;
        c.pairPlatform = pairPlatformName(r.clientType);
        std::string shown = code.substr(0, 4) + "-" + code.substr(4);
        e.value = shown;
        record(e);
        return shown;
      });
}

// Shared by QR scans and pairing codes: writes the link to the client's store and to the world,
// ends the pairing and logs in on the same socket.
Result<void> WhatsAppService::link(ClientState& c, std::string_view number, const std::string& name,
                                   const std::string& platform) {
  SimPhone* phone = world_.phone(number);
  if (phone == nullptr) return failf("unknown phone {}", number);
  auto linked = c.store->linked();
  if (!linked) return std::unexpected(linked.error());
  if (*linked) return failf("account {} is linked already", c.account);

  int deviceNo = 1;
  // One above the highest number in use, so gaps are not filled: devices 1 and 3 give 4.
  for (const auto& d : phone->devices) deviceNo = std::max(deviceNo, d.device + 1);
  std::string secret = hexUpper(sha256(fmt::format("{}/{}", nextSerial(), c.account)));
  Device device;
  device.id = Jid{phone->number, 0, static_cast<std::uint16_t>(deviceNo), std::string(kUserServer)};
  if (!phone->lid.empty()) {
    device.lid = Jid{phone->lid, 0, static_cast<std::uint16_t>(deviceNo), std::string(kLidServer)};
  }
  device.pushName = phone->pushName;
  device.businessName = phone->businessName;
  device.platform = platform;
  // The store comes first: if it fails, the world is still unchanged and the pairing can be tried
  // again.
  if (auto r = c.store->link(device, secret); !r) return r;

  // An account has at most one linked device in the world, so older entries for it are removed
  // from every phone before the new one is added.
  for (auto& p : world_.phones) {
    std::erase_if(p.devices, [&](const SimDevice& d) { return d.account == c.account; });
  }
  phone->devices.push_back(
      SimDevice{deviceNo, secret, c.account, name, platform, unixMs(clock_.now())});
  save();

  // Success has to be pushed before endPairing() closes the channel.
  if (c.qr) c.qr->push(QrItem{QrEvent::Success, "", {}, ""});
  endPairing(c);
  emit(c, PairSuccess{device.id, device.lid, device.businessName, platform});
  login(c);
  return {};
}

Result<void> WhatsAppService::scanQr(std::string_view account, std::string_view number) {
  MutexLock g(mu_);
  for (const auto& c : clientsOf(account)) {
    if (!c->socket || c->qrCode.empty()) continue;
    std::string phone(number);
    // Without a number, the phone whose account field names this account does the scanning.
    if (phone.empty()) {
      for (const auto& p : world_.phones) {
        if (p.account == account) phone = p.number;
      }
      if (phone.empty()) return failf("no phone given and none is meant for account {}", account);
    }
    return link(*c, phone, props_.osName, platformName(props_.platformType));
  }
  return failf("no QR code is waiting for account {}", account);
}

Result<void> WhatsAppService::scanCode(std::string_view code, std::string_view number) {
  MutexLock g(mu_);
  for (const auto& c : clients_) {
    if (c->socket && !c->qrCode.empty() && c->qrCode == code) {
      return link(*c, number, props_.osName, platformName(props_.platformType));
    }
  }
  return fail("QR code expired or unknown");
}

Result<void> WhatsAppService::confirmPairingCode(std::string_view number, std::string_view code) {
  MutexLock g(mu_);
  std::string wanted = normalizePairCode(code);
  for (const auto& c : clients_) {
    if (c->socket && !c->pairCode.empty() && c->pairCode == wanted && c->pairPhone == number) {
      // Copied because link() takes references and calls endPairing(), which clears these fields,
      // before it uses the platform in PairSuccess.
      std::string name = c->pairName;
      std::string platform = c->pairPlatform;
      return link(*c, number, name, platform);
    }
  }
  return fail("wrong pairing code");
}

std::string WhatsAppService::currentQr(std::string_view account) const {
  MutexLock g(mu_);
  for (const auto& c : clientsOf(account)) {
    if (!c->qrCode.empty()) return c->qrCode;
  }
  return {};
}

// Removes the device on the phone's side, then in the store. The client goes offline even if the
// store deletion fails, and that error is returned. No LoggedOut event is sent.
Result<void> WhatsAppService::logout(ClientState& c, const Deadline& d) {
  return request<void>(c, d, "logout", true, [&]() BW_REQUIRES(mu_) -> Result<void> {
    if (SimPhone* phone = world_.phone(c.phone)) {
      int device = c.device;
      std::erase_if(phone->devices, [&](const SimDevice& sd) { return sd.device == device; });
      save();
    }
    record(logEntry(c.account, "logout"));
    auto deleted = c.store->deleteDevice(d);
    c.wantOnline = false;
    goOffline(c, false);
    return deleted;
  });
}

// ---- Faults.

Result<void> WhatsAppService::liveFault(std::string_view account,
                                        const std::function<void(ClientState&)>& apply) {
  // Clients without a live session, such as one still showing a QR code, are left alone, and
  // finding none is an error.
  auto live = liveClientsOf(account);
  if (live.empty()) return failf("account {} has no live connection", account);
  for (const auto& c : live) apply(*c);
  return {};
}

Result<void> WhatsAppService::drop(std::string_view account) {
  MutexLock g(mu_);
  return liveFault(account, [&](ClientState& c) BW_REQUIRES(mu_) {
    goOffline(c, true);
    emit(c, Disconnected{});
  });
}

void WhatsAppService::cutNetwork(std::string_view account) {
  MutexLock g(mu_);
  // Marked first, so the reconnections scheduled below find the account cut.
  cut_.insert(std::string(account));
  for (const auto& c : clientsOf(account)) {
    if (!c->socket) continue;
    if (c->loggedIn) {
      goOffline(*c, true);
    } else {
      // Gives the QR reader a reason. goOffline() would close the channel without one, so this has
      // to come first.
      endPairing(*c, "websocket disconnected");
      goOffline(*c, false);
    }
    emit(*c, Disconnected{});
  }
}

// Affects only connections opened afterwards; a session that is already logged in goes on.
void WhatsAppService::stallNetwork(std::string_view account) {
  MutexLock g(mu_);
  stalled_.insert(std::string(account));
}

// Only lifts the marks. After a cut, a client that is waiting to reconnect gets through when its
// current delay ends, not at once.
void WhatsAppService::restoreNetwork(std::string_view account) {
  MutexLock g(mu_);
  if (auto it = cut_.find(account); it != cut_.end()) cut_.erase(it);
  if (auto it = stalled_.find(account); it != stalled_.end()) stalled_.erase(it);
}

Result<void> WhatsAppService::logoutFromPhone(std::string_view account) {
  MutexLock g(mu_);
  SimPhone* phone = world_.phoneOfAccount(account);
  if (phone == nullptr) return failf("account {} is not linked", account);
  // Works with no client connected as well: the next login() then finds no matching device and
  // reports LoggedOut.
  std::erase_if(phone->devices, [&](const SimDevice& d) { return d.account == account; });
  save();
  for (const auto& c : liveClientsOf(account)) {
    goOffline(*c, false);
    emit(*c, LoggedOut{false, 401});
  }
  return {};
}

Result<void> WhatsAppService::temporaryBan(std::string_view account, int code, Duration expire) {
  MutexLock g(mu_);
  SimPhone* phone = world_.phoneOfAccount(account);
  if (phone == nullptr) return failf("account {} is not linked", account);
  // Stored as an end time and saved, so login() keeps refusing until then, also after a restart.
  phone->banUntilMs = unixMs(clock_.now() + expire);
  phone->banCode = code;
  save();
  for (const auto& c : liveClientsOf(account)) {
    goOffline(*c, false);
    emit(*c, TemporaryBan{code, expire});
  }
  return {};
}

Result<void> WhatsAppService::connectFailure(std::string_view account, int reason,
                                             std::string message) {
  MutexLock g(mu_);
  return liveFault(account, [&](ClientState& c) BW_REQUIRES(mu_) {
    // For example, 503 schedules a reconnection while 401 leaves the client offline.
    goOffline(c, reason >= 500);
    emit(c, ConnectFailure{reason, message});
  });
}

Result<void> WhatsAppService::streamReplaced(std::string_view account) {
  MutexLock g(mu_);
  return liveFault(account, [&](ClientState& c) BW_REQUIRES(mu_) {
    // No reconnection here, or two sessions of one device could push each other out in turn.
    goOffline(c, false);
    emit(c, StreamReplaced{});
  });
}

Result<void> WhatsAppService::clientOutdated(std::string_view account) {
  MutexLock g(mu_);
  return liveFault(account, [&](ClientState& c) BW_REQUIRES(mu_) {
    goOffline(c, false);
    emit(c, ClientOutdated{});
  });
}

void WhatsAppService::setSlow(std::string_view account, Duration delay, std::string_view op) {
  MutexLock g(mu_);
  auto key = std::make_pair(std::string(account), std::string(op));
  // Clears only this exact key: zero with an empty `op` removes the account-wide delay but leaves
  // one set for "sendMessage".
  if (delay <= Duration::zero()) {
    slow_.erase(key);
  } else {
    slow_[key] = delay;
  }
}

void WhatsAppService::refuseSendsForRate(std::string_view account, int count) {
  MutexLock g(mu_);
  if (count <= 0) {
    if (auto it = rateRefusals_.find(account); it != rateRefusals_.end()) rateRefusals_.erase(it);
  } else {
    // Replaces the remaining count and does not add to it: 3 followed by 2 leaves 2 refusals.
    rateRefusals_[std::string(account)] = count;
  }
}

bool WhatsAppService::online(std::string_view account) const {
  MutexLock g(mu_);
  return !liveClientsOf(account).empty();
}

}  // namespace bw::wa::sim
