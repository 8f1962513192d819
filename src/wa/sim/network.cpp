/*
 * Runs the simulated network: a WhatsAppService holds the world, timers and clients, and the
 * Network and SimClient handles forward to it. Two background tasks share its mutex mu_:
 * timerLoop() runs due timers and writes the world file, deliveryLoop() passes queued events to
 * the client handlers. An event enters a client's queue through emit(), goes through learn() into
 * the client's store and then reaches the handler. Helpers that touch shared state without
 * locking, such as addTimer(), emit() and save(), need the caller to hold mu_.
 */
#include "wa/sim/network.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json_record.hpp"
#include "wa/session_db.hpp"
#include "wa/sim/whatsapp_service.hpp"

namespace bw::wa::sim {

// ---- Helpers shared by the simulator's sources.

NetLogEntry logEntry(std::string account, std::string kind, std::string chat, std::string target) {
  // The sequence number and time stay unset here; record() fills them in when the entry is stored.
  NetLogEntry e;
  e.account = std::move(account);
  e.kind = std::move(kind);
  e.chat = std::move(chat);
  e.target = std::move(target);
  return e;
}

// Keeps only ASCII digits, so "+12 (3)-4" becomes "1234" and text without digits becomes empty.
std::string digitsOf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= '0' && c <= '9') out.push_back(c);
  }
  return out;
}

std::string groupIdOf(std::string_view text) {
  if (auto at = text.find('@'); at != std::string_view::npos) text = text.substr(0, at);
  return std::string(text);
}

std::string sha256(std::string_view bytes) {
  // The bw:: prefix is needed: a plain sha256 would find this function itself. The result is the
  // 32 raw bytes, not hex text.
  Sha256Digest md = bw::sha256(bytes);
  return std::string(reinterpret_cast<const char*>(md.data()), md.size());
}

std::string hexUpper(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The loop variable is unsigned because a signed char of 0x80 or more would turn into a negative
  // index. Byte 0xAF gives 10 and 15, so "AF".
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// ---- The client handle the program holds.

namespace {

// Forwards each call to the service together with this client's state. It shares ownership of
// both, so the service object outlives the Network for as long as a client handle exists, and the
// release() in the destructor still has a service to talk to.
class SimClient final : public Client {
 public:
  SimClient(std::shared_ptr<WhatsAppService> service, std::shared_ptr<ClientState> state)
      : service_(std::move(service)), state_(std::move(state)) {}
  ~SimClient() override { service_->release(state_); }

  std::shared_ptr<Store> store() const override { return state_->store; }
  Result<std::shared_ptr<QrChannel>> qrChannel() override { return service_->qrChannel(*state_); }
  Result<void> connect() override { return service_->connect(*state_); }
  void disconnect() override { service_->disconnect(*state_); }
  bool isConnected() const override { return service_->isConnected(*state_); }
  bool isLoggedIn() const override { return service_->isLoggedIn(*state_); }
  Result<std::string> pairPhone(const Deadline& d, const PairPhoneRequest& r) override {
    return service_->pairPhone(*state_, d, r);
  }
  Result<void> logout(const Deadline& d) override { return service_->logout(*state_, d); }
  Result<SendResult> sendMessage(const Deadline& d, const Jid& chat,
                                 const Content& message) override {
    return service_->sendMessage(*state_, d, chat, message);
  }
  Result<void> sendChatPresence(const Deadline& d, const Jid& chat, ChatPresence state,
                                PresenceMedia media) override {
    return service_->sendChatPresence(*state_, d, chat, state, media);
  }
  Result<UploadResult> upload(const Deadline& d, const std::filesystem::path& file,
                              MediaKind kind) override {
    return service_->upload(*state_, d, file, kind);
  }
  Result<std::vector<GroupInfo>> joinedGroups(const Deadline& d) override {
    return service_->joinedGroups(*state_, d);
  }
  Result<GroupInfo> groupInfo(const Deadline& d, const Jid& group) override {
    return service_->groupInfo(*state_, d, group);
  }
  Result<std::vector<GroupParticipant>> updateParticipants(const Deadline& d, const Jid& group,
                                                           const std::vector<Jid>& members,
                                                           ParticipantAction action) override {
    return service_->updateParticipants(*state_, d, group, members, action);
  }
  Result<std::vector<JoinRequest>> joinRequests(const Deadline& d, const Jid& group) override {
    return service_->joinRequests(*state_, d, group);
  }
  Result<std::vector<GroupParticipant>> updateJoinRequests(const Deadline& d, const Jid& group,
                                                           const std::vector<Jid>& requesters,
                                                           JoinRequestAction action) override {
    return service_->updateJoinRequests(*state_, d, group, requesters, action);
  }
  Result<void> setAnnounce(const Deadline& d, const Jid& group, bool announce) override {
    return service_->setAnnounce(*state_, d, group, announce);
  }
  Result<void> setTopic(const Deadline& d, const Jid& group, const TopicChange& change) override {
    return service_->setTopic(*state_, d, group, change);
  }

 private:
  const std::shared_ptr<WhatsAppService> service_;
  const std::shared_ptr<ClientState> state_;
};

// Scrambles a number without losing information: adding a constant, xoring with a right shift of
// itself and multiplying by an odd constant can all be undone modulo 2^64. Different inputs
// therefore always give different results, which nextSerial() relies on.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

constexpr Duration kTimerHorizon = std::chrono::hours(1);
constexpr Duration kSaveDelay = std::chrono::milliseconds(100);

}  // namespace

// ---- WhatsAppService: start, stop, timers, delivery.

WhatsAppService::WhatsAppService(Clock& clock, Log& log, std::filesystem::path dataDir,
                                 NetworkOptions options)
    : clock_(clock),
      log_(log),
      dataDir_(std::move(dataDir)),
      worldFile_(dataDir_ / "simnet.json"),
      options_(options),
      world_(loadWorld(worldFile_, log)) {}

void WhatsAppService::start() {
  tasks_.spawn([this](std::stop_token stop) { timerLoop(stop); });
  tasks_.spawn([this](std::stop_token stop) { deliveryLoop(stop); });
}

// Marks everything stopped and wakes both tasks under mu_, then lets go of the lock before
// tasks_.stop(), because the loops need mu_ to leave their waits. The final write comes after
// that, when the timer task can no longer write the file at the same time; it saves a change whose
// delay had not yet run out.
void WhatsAppService::shutdown() {
  {
    MutexLock g(mu_);
    stopping_ = true;
    timers_.clear();
    for (auto& c : clients_) {
      c->closed = true;
      c->socket = c->loggedIn = c->wantOnline = false;
      if (c->qr) c->qr->close();
    }
    clients_.clear();
    ready_.clear();
    timerCv_.notify_all();
    deliveryCv_.notify_all();
  }
  tasks_.stop();
  MutexLock lock(mu_);
  if (saveDue_) writeWorld();
}

// Timers are keyed by due time and then id, so those due at the same moment run in the order they
// were added. Inside a timer's function the delay counts from that timer's due time, not from now:
// one due at 1000 ms that runs at 1007 and adds 500 gets 1500, so repeating timers do not drift.
std::uint64_t WhatsAppService::addTimer(Duration after, std::function<void()> fn) {
  std::uint64_t id = nextTimerId_++;
  timers_.emplace(std::make_pair(firingAt_.value_or(clock_.steadyNow()) + after, id),
                  std::move(fn));
  timersChanged_ = true;
  timerCv_.notify_all();
  return id;
}

// An id of 0 means no timer is set. The search is linear because the map is ordered by time, not
// by id. The caller's id is zeroed even when the timer has already fired, so cancelling twice does
// nothing. The timer task is not woken; it may wake at the old time, find nothing due and sleep
// again.
void WhatsAppService::cancelTimer(std::uint64_t& id) {
  if (id == 0) return;
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->first.second == id) {
      timers_.erase(it);
      break;
    }
  }
  id = 0;
}

// Handles one due thing per round, the world file before timers, and then starts over with a fresh
// time and a fresh look at stopping_. That matters because writeWorld() gives up mu_ for a while
// and a timer's function may add or cancel timers.
void WhatsAppService::timerLoop(std::stop_token stop) {
  MutexLock lock(mu_);
  while (!stop.stop_requested() && !stopping_) {
    SteadyTime now = clock_.steadyNow();
    if (saveDue_ && *saveDue_ <= now) {
      writeWorld();
      continue;
    }
    if (!timers_.empty() && timers_.begin()->first.first <= now) {
      // The function is moved out and the entry erased before the call, so the function can change
      // timers_ freely. It runs with mu_ held and must not block. firingAt_ has to be read before
      // the erase and is cleared after the call, so that later timers count from the clock again.
      auto fn = std::move(timers_.begin()->second);
      firingAt_ = timers_.begin()->first.first;
      timers_.erase(timers_.begin());
      fn();
      firingAt_.reset();
      continue;
    }
    // Sleeps until the earliest timer or the pending save, or for an hour when no timer is set.
    // addTimer() and save() set timersChanged_ to end the sleep early, so that this time is worked
    // out again.
    SteadyTime until = timers_.empty() ? now + kTimerHorizon : timers_.begin()->first.first;
    if (saveDue_) until = std::min(until, *saveDue_);
    timersChanged_ = false;
    timerWaiting_ = true;
    clock_.waitUntil(
        mu_, timerCv_, until, stop, [&]() BW_REQUIRES(mu_) { return timersChanged_ || stopping_; },
        "network timers");
    timerWaiting_ = false;
  }
}

// Takes clients in turn from ready_, where the `ready` flag keeps each one listed at most once.
// With events A1, A2 and B1 waiting, the order is A1, B1, A2. A single thread delivers everything,
// so a client's events keep their order and a slow handler delays all clients.
void WhatsAppService::deliveryLoop(std::stop_token stop) {
  MutexLock lock(mu_);
  // Stores that learnt something since the deliveries last ran dry.
  std::vector<std::shared_ptr<SimStore>> learning;
  for (;;) {
    deliveryCv_.wait(lock, stop, [&]() BW_REQUIRES(mu_) { return stopping_ || !ready_.empty(); });
    if (stopping_ || stop.stop_requested()) return;
    std::shared_ptr<ClientState> c = std::move(ready_.front());
    ready_.pop_front();
    c->ready = false;
    // release() empties the queue but leaves the client listed in ready_, so an entry with nothing
    // to deliver is skipped here.
    if (c->closed || c->queue.empty()) continue;
    Event event = std::move(c->queue.front());
    c->queue.pop_front();
    // One event per turn, so a busy client never holds back the others.
    if (!c->queue.empty()) {
      c->ready = true;
      ready_.push_back(c);
    }
    // Set before mu_ is released, so idle() still sees work although the queue may be empty
    // already. The local shared pointer keeps the state alive if the client is released during the
    // handler.
    c->delivering = true;
    lock.unlock();
    // Comes before the handler, so that a handler looking up a name or a LID finds what this very
    // event brought.
    learn(*c, event);
    if (c->store->hasLearnt() && std::ranges::find(learning, c->store) == learning.end()) {
      learning.push_back(c->store);
    }
    if (c->handler) c->handler(std::move(event));
    lock.lock();
    // Learnt data is written once the burst of events is over, not after each event. `delivering`
    // stays set meanwhile, so idle() does not report true before this flush has ended.
    if (ready_.empty() && !learning.empty()) {
      lock.unlock();
      for (const auto& store : learning) {
        if (auto r = store->flushLearnt(); !r) log_.say("", "模拟网络数据保存失败：{}", r.error());
      }
      learning.clear();
      lock.lock();
    }
    c->delivering = false;
  }
}

// True when the timer task sleeps with up-to-date timers and no client has an event queued or in
// delivery. Timers and saves due later do not count as work. Once stopping_ is set the timer task
// is not asked, because it ends with timerWaiting_ false and would look busy forever.
bool WhatsAppService::idle() const {
  MutexLock g(mu_);
  // The timer task runs a timer or writes the world, or has yet to see a timer
  // added since it went to sleep.
  if (!stopping_ && (!timerWaiting_ || timersChanged_)) return false;
  for (const auto& c : clients_) {
    if (c->delivering || !c->queue.empty()) return false;
  }
  return true;
}

// Events for a closed client are dropped. The wake-up may come before the push because the caller
// holds mu_: the delivery thread cannot look at ready_ until the lock is free.
void WhatsAppService::emit(ClientState& c, Event event) {
  if (c.closed) return;
  c.queue.push_back(std::move(event));
  if (!c.ready) {
    c.ready = true;
    // With others ready the delivery thread is awake already or woken: a post
    // that reaches ten accounts wakes it once, not ten times.
    if (ready_.empty()) deliveryCv_.notify_one();
    ready_.push_back(c.shared_from_this());
  }
}

// Only participants with both a LID and a phone number make a pair, so hidden phones, whose number
// is left empty, teach the store nothing.
void WhatsAppService::learnGroup(ClientState& c, const GroupInfo& info) {
  std::vector<std::pair<Jid, Jid>> pairs;
  for (const auto& p : info.participants) {
    if (!p.lid.empty() && !p.phoneNumber.empty()) pairs.emplace_back(p.lid, p.phoneNumber);
  }
  (void)c.store->putLidMappings(pairs);
}

// Runs without mu_, on the delivery thread. Mappings are stored as LID first and phone number
// second, whichever of the two the message was sent under.
void WhatsAppService::learn(ClientState& c, const Event& event) {
  if (const auto* m = std::get_if<IncomingMessage>(&event)) {
    const Jid& sender = m->info.sender;
    const Jid& alt = m->info.senderAlt;
    if (sender.isLid() && alt.isUser()) (void)c.store->putLidMappings({{sender, alt}});
    if (sender.isUser() && alt.isLid()) (void)c.store->putLidMappings({{alt, sender}});
    if (!m->info.fromMe) {
      // Names are filed under the phone number when it is known: a LID sender with a number as
      // alternative uses the alternative, a LID sender without one keeps the LID.
      const Jid& key = sender.isUser() || !alt.isUser() ? sender : alt;
      (void)c.store->putPushName(key, m->info.pushName);
    }
  } else if (const auto* j = std::get_if<JoinedGroup>(&event)) {
    learnGroup(c, j->info);
  } else if (const auto* p = std::get_if<PushNameChanged>(&event)) {
    (void)c.store->putPushName(p->user, p->newName);
  }
}

// ---- Backend.

void WhatsAppService::setDeviceProps(const DeviceProps& props) {
  MutexLock g(mu_);
  props_ = props;
}

Result<std::shared_ptr<Store>> WhatsAppService::openStore(std::string_view accountId) {
  // The id becomes part of a file name below, so it is checked before any path is built.
  if (!isSessionId(accountId)) {
    return std::unexpected(
        seamError(ErrorCode::BadRequest, fmt::format("invalid account id {:?}", accountId)));
  }
  {
    // The lock covers only this test, so opening the database file does not hold up the timers and
    // deliveries.
    MutexLock g(mu_);
    if (stopping_) return std::unexpected(closed());
  }
  auto store = SimStore::open(sessionDbPath(dataDir_, accountId), std::string(accountId),
                              [&log = log_](std::string_view text) { log.say("", "{}", text); });
  if (!store) return std::unexpected(store.error());
  return std::shared_ptr<Store>(*store);
}

Result<std::shared_ptr<Client>> WhatsAppService::newClient(std::shared_ptr<Store> store,
                                                           EventHandler handler,
                                                           ClientOptions options) {
  // The cast gives null for a null store as well as for one of another backend, and both are
  // refused.
  auto simStore = std::dynamic_pointer_cast<SimStore>(store);
  if (!simStore) {
    return std::unexpected(
        seamError(ErrorCode::BadRequest, "store does not belong to the simulated network"));
  }
  auto state = std::make_shared<ClientState>();
  state->account = simStore->account();
  state->store = std::move(simStore);
  state->handler = std::move(handler);
  state->options = options;
  {
    MutexLock g(mu_);
    // Tested under the same lock that adds the client, so shutdown() either finds the client in
    // the list or the client is refused.
    if (stopping_) return std::unexpected(closed());
    clients_.push_back(state);
  }
  return std::shared_ptr<Client>(std::make_shared<SimClient>(shared_from_this(), state));
}

// Called when the program drops its handle. After `closed` is set emit() ignores the client, and
// events still queued are thrown away. After shutdown() the list is already empty and the erase
// finds nothing.
void WhatsAppService::release(const std::shared_ptr<ClientState>& c) {
  MutexLock g(mu_);
  goOffline(*c, false);
  c->closed = true;
  c->queue.clear();
  std::erase(clients_, c);
}

// ---- Bookkeeping.

void WhatsAppService::save() {
  // Later changes join a save that is already due and do not push it back, so constant activity
  // cannot postpone writing. Changes at 0, 40 and 90 ms lead to one write at 100 ms.
  if (saveDue_) return;
  saveDue_ = clock_.steadyNow() + kSaveDelay;
  timersChanged_ = true;
  timerCv_.notify_all();
}

void WhatsAppService::writeWorld() {
  // Cleared before the text is made and mu_ released, so a change made during the slow file write
  // schedules another save and is not lost. The caller must hold mu_ and must expect shared state
  // to have changed on return. A failed write is logged and not repeated until the next save.
  saveDue_.reset();
  std::string text = worldText(world_);
  mu_.unlock();
  auto saved = writeFileAtomic(worldFile_, text);
  mu_.lock();
  if (!saved) log_.say("", "模拟网络数据保存失败：{}", saved.error());
}

// Numbers keep rising when old entries fall off the front, so a reader can ask for what came after
// the last number it saw.
void WhatsAppService::record(NetLogEntry entry) {
  entry.seq = nextSeq_++;
  entry.atMs = unixMs(clock_.now());
  logEntries_.push_back(std::move(entry));
  while (logEntries_.size() > options_.logLimit) logEntries_.pop_front();
}

// The same seed and counter give the same value, which makes runs repeatable; for one seed, no
// value returns until the 64-bit counter wraps.
std::uint64_t WhatsAppService::nextSerial() { return mix(options_.seed ^ mix(++world_.serial)); }

std::string WhatsAppService::newMessageId() {
  return "3EB0" + fmt::format("{:016X}", nextSerial());
}

std::string WhatsAppService::newLid() {
  for (;;) {
    // The result has 15 digits, from 100000000000000 to 999999999999999. The remainder can map two
    // serials to one number, so a LID already in the world is drawn again; each draw advances the
    // serial.
    std::string lid = std::to_string(100000000000000ULL + nextSerial() % 900000000000000ULL);
    if (world_.phoneByLid(lid) == nullptr) return lid;
  }
}

// Returns shared pointers in a list of its own, so a caller can go through them while clients_
// changes.
std::vector<std::shared_ptr<ClientState>> WhatsAppService::clientsOf(
    std::string_view account) const {
  std::vector<std::shared_ptr<ClientState>> out;
  for (const auto& c : clients_) {
    if (c->account == account && !c->closed) out.push_back(c);
  }
  return out;
}

std::vector<std::shared_ptr<ClientState>> WhatsAppService::liveClientsOf(
    std::string_view account) const {
  std::vector<std::shared_ptr<ClientState>> out;
  for (const auto& c : clientsOf(account)) {
    if (c->loggedIn) out.push_back(c);
  }
  return out;
}

// Logged-in clients whose phone is a member of the group. Each client is added at most once, since
// the search ends at the first match.
std::vector<std::shared_ptr<ClientState>> WhatsAppService::groupAudience(const SimGroup& g) const {
  std::vector<std::shared_ptr<ClientState>> out;
  for (const auto& c : clients_) {
    if (!c->loggedIn) continue;
    for (const auto& m : g.members) {
      if (m.number == c->phone) {
        out.push_back(c);
        break;
      }
    }
  }
  return out;
}

// ---- Identities.

Jid WhatsAppService::groupJid(const SimGroup& g) const { return makeJid(g.id, kGroupServer); }

Jid WhatsAppService::pnJid(const SimPhone& p) const { return makeJid(p.number, kUserServer); }

Jid WhatsAppService::lidJid(const SimPhone& p) const {
  return p.lid.empty() ? Jid{} : makeJid(p.lid, kLidServer);
}

// A phone appears under its LID when it is hidden or the group uses LIDs, and under its number
// otherwise. A phone without a LID falls back to its number.
Jid WhatsAppService::addressed(const SimGroup& g, const SimPhone& p) const {
  if (!p.lid.empty() && (p.hidden || g.lidMode)) return lidJid(p);
  return pnJid(p);
}

// The identity that addressed() did not pick: in a LID group the number, elsewhere the LID, which
// is empty if the phone has none. A hidden phone gets no alternative, since that would give its
// number away.
Jid WhatsAppService::alternative(const SimGroup& g, const SimPhone& p) const {
  if (p.hidden) return Jid{};
  return addressed(g, p).isLid() ? pnJid(p) : lidJid(p);
}

// Gives null for a JID that is neither a number nor a LID, such as a group's, and for a phone the
// world does not know.
SimPhone* WhatsAppService::phoneOf(const Jid& jid) {
  if (jid.isUser()) return world_.phone(jid.user);
  if (jid.isLid()) return world_.phoneByLid(jid.user);
  return nullptr;
}

SimGroup* WhatsAppService::findGroup(std::string_view id) { return world_.group(groupIdOf(id)); }

GroupInfo WhatsAppService::groupInfoOf(const SimGroup& g) const {
  GroupInfo info;
  info.jid = groupJid(g);
  info.name = g.subject;
  info.topic = g.topic;
  info.topicId = g.topicId;
  info.isAnnounce = g.announce;
  info.isLocked = g.locked;
  info.isJoinApprovalRequired = g.approval;
  info.isLidAddressed = g.lidMode;
  info.created = fromUnixMs(g.createdMs);
  // The owner stays empty when the creator is not a known phone.
  if (const SimPhone* creator = world_.phone(g.creator)) info.owner = addressed(g, *creator);
  for (const auto& m : g.members) {
    const SimPhone* p = world_.phone(m.number);
    // Members without a phone in the world are left out, so the list can be shorter than
    // g.members.
    if (p == nullptr) continue;
    GroupParticipant gp;
    gp.jid = addressed(g, *p);
    if (!p->hidden) gp.phoneNumber = pnJid(*p);
    gp.lid = lidJid(*p);
    // An owner counts as an admin even if the admin flag is not set.
    gp.isAdmin = m.admin || m.owner;
    gp.isSuperAdmin = m.owner;
    info.participants.push_back(std::move(gp));
  }
  return info;
}

// ---- Network: forwards to the service.

Network::Network(Clock& clock, Log& log, std::filesystem::path dataDir, NetworkOptions options)
    : service_(std::make_shared<WhatsAppService>(clock, log, std::move(dataDir), options)) {
  // Started after make_shared has finished, since newClient() uses shared_from_this(), which needs
  // an owning pointer to exist.
  service_->start();
}

// The shutdown is explicit because client handles may still share the service, and dropping this
// pointer alone would leave its tasks running.
Network::~Network() { service_->shutdown(); }

void Network::setDeviceProps(const DeviceProps& props) { service_->setDeviceProps(props); }
Result<std::shared_ptr<Store>> Network::openStore(std::string_view accountId) {
  return service_->openStore(accountId);
}
Result<std::shared_ptr<Client>> Network::newClient(std::shared_ptr<Store> store,
                                                   EventHandler handler, ClientOptions options) {
  return service_->newClient(std::move(store), std::move(handler), options);
}
Result<void> Network::addPhone(const PhoneSpec& desc) { return service_->addPhone(desc); }
Result<void> Network::setPushName(std::string_view number, std::string_view name) {
  return service_->setPushName(number, name);
}
Result<void> Network::saveContact(std::string_view owner, std::string_view number,
                                  std::string_view name) {
  // A single contact takes the same way as many, as a list of one.
  return service_->saveContacts(owner, {SimContact{std::string(number), std::string(name)}});
}
Result<void> Network::saveContacts(std::string_view owner,
                                   const std::vector<SimContact>& contacts) {
  return service_->saveContacts(owner, contacts);
}
Result<std::string> Network::createGroup(const GroupSpec& desc) {
  return service_->createGroup(desc);
}
Result<void> Network::addMember(std::string_view group, std::string_view number, bool admin) {
  return service_->addMember(group, number, admin);
}
Result<void> Network::removeMember(std::string_view group, std::string_view number) {
  return service_->removeMember(group, number);
}
Result<void> Network::setAdmin(std::string_view group, std::string_view number, bool admin) {
  return service_->setAdmin(group, number, admin);
}
Result<void> Network::setAnnounce(std::string_view group, bool announce) {
  return service_->setGroupAnnounce(group, announce);
}
Result<void> Network::setApproval(std::string_view group, bool approval) {
  return service_->setApproval(group, approval);
}
Result<std::string> Network::post(const Post& post) { return service_->post(post); }
Result<void> Network::requestJoin(std::string_view group, std::string_view number) {
  return service_->requestJoin(group, number);
}
Result<void> Network::scanQr(std::string_view account, std::string_view number) {
  return service_->scanQr(account, number);
}
Result<void> Network::scanCode(std::string_view code, std::string_view number) {
  return service_->scanCode(code, number);
}
Result<void> Network::confirmPairingCode(std::string_view number, std::string_view code) {
  return service_->confirmPairingCode(number, code);
}
std::string Network::currentQr(std::string_view account) const {
  return service_->currentQr(account);
}
Result<void> Network::drop(std::string_view account) { return service_->drop(account); }
void Network::cutNetwork(std::string_view account) { service_->cutNetwork(account); }
void Network::stallNetwork(std::string_view account) { service_->stallNetwork(account); }
bool Network::idle() const { return service_->idle(); }
void Network::restoreNetwork(std::string_view account) { service_->restoreNetwork(account); }
Result<void> Network::logoutFromPhone(std::string_view account) {
  return service_->logoutFromPhone(account);
}
Result<void> Network::temporaryBan(std::string_view account, int code, Duration expire) {
  return service_->temporaryBan(account, code, expire);
}
Result<void> Network::connectFailure(std::string_view account, int reason, std::string message) {
  return service_->connectFailure(account, reason, std::move(message));
}
Result<void> Network::streamReplaced(std::string_view account) {
  return service_->streamReplaced(account);
}
Result<void> Network::clientOutdated(std::string_view account) {
  return service_->clientOutdated(account);
}
void Network::setSlow(std::string_view account, Duration delay, std::string_view op) {
  service_->setSlow(account, delay, op);
}
void Network::refuseSendsForRate(std::string_view account, int count) {
  service_->refuseSendsForRate(account, count);
}
std::vector<NetLogEntry> Network::netLog(std::uint64_t afterSeq) const {
  return service_->netLog(afterSeq);
}
SimWorld Network::world() const { return service_->world(); }
std::optional<SimGroup> Network::group(std::string_view id) const { return service_->group(id); }
std::optional<std::string> Network::groupId(std::string_view id) const {
  return service_->groupId(id);
}
std::optional<SimPhone> Network::phone(std::string_view number) const {
  return service_->phone(number);
}
std::optional<std::string> Network::uploadedBytes(std::string_view directPath) const {
  return service_->uploadedBytes(directPath);
}
bool Network::online(std::string_view account) const { return service_->online(account); }

}  // namespace bw::wa::sim
