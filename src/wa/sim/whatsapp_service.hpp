// The simulated WhatsApp service: the network's shared state and behaviour behind Network and its
// clients (internal to the simulator). One lock, `mu_`, guards the world, every
// client's state, the timers, uploads and the network log; the session stores
// have their own (taken inside `mu_`, never the other way round). Event handlers
// and the program's store lookups run without `mu_`.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/mutex.hpp"
#include "core/thread_group.hpp"
#include "wa/backend.hpp"
#include "wa/sim/control.hpp"
#include "wa/sim/errors.hpp"
#include "wa/sim/net_log.hpp"
#include "wa/sim/network.hpp"
#include "wa/sim/sim_store.hpp"
#include "wa/sim/world.hpp"

namespace bw::wa::sim {

// One client's state. The first four fields are constant; the rest are guarded
// by WhatsAppService::mu_.
struct ClientState : std::enable_shared_from_this<ClientState> {
  std::string account;
  std::shared_ptr<SimStore> store;
  EventHandler handler;
  ClientOptions options;

  bool closed = false;      // its handle is gone or the network stopped
  bool socket = false;      // connected to the network
  bool loggedIn = false;    // connected as a linked device
  bool wantOnline = false;  // connect() called and not given up: reconnect after drops
  std::string phone;        // the linked phone's number while logged in
  int device = 0;           // its device number
  int reconnectErrors = 0;
  std::uint64_t reconnectTimer = 0;

  std::shared_ptr<QrChannel> qr;  // asked for and not ended
  std::string qrCode;             // the code shown now
  int qrIndex = 0;
  std::uint64_t qrTimer = 0;
  std::string pairPhone;  // pairing code asked for this phone
  std::string pairCode;   // "ABCDEFGH" (no dash)
  std::string pairName;
  std::string pairPlatform;

  std::deque<Event> queue;
  bool ready = false;       // in WhatsAppService::ready_, waiting for the delivery thread
  bool delivering = false;  // the handler has an event now
};

struct Upload {
  MediaKind kind = MediaKind::Image;
  std::string plain;
  std::string fileSha256;
};

class WhatsAppService : public std::enable_shared_from_this<WhatsAppService> {
 public:
  WhatsAppService(Clock& clock, Log& log, std::filesystem::path dataDir, NetworkOptions options);

  void start();
  void shutdown();

  // Backend side.
  void setDeviceProps(const DeviceProps& props);
  Result<std::shared_ptr<Store>> openStore(std::string_view accountId);
  Result<std::shared_ptr<Client>> newClient(std::shared_ptr<Store> store, EventHandler handler,
                                            ClientOptions options);
  void release(const std::shared_ptr<ClientState>& c);

  // Client functions (network_client.cpp, network_groups.cpp).
  Result<std::shared_ptr<QrChannel>> qrChannel(ClientState& c);
  Result<void> connect(ClientState& c);
  void disconnect(ClientState& c);
  bool isConnected(const ClientState& c) const;
  bool isLoggedIn(const ClientState& c) const;
  Result<std::string> pairPhone(ClientState& c, const Deadline& d, const PairPhoneRequest& r);
  Result<void> logout(ClientState& c, const Deadline& d);
  Result<SendResult> sendMessage(ClientState& c, const Deadline& d, const Jid& chat,
                                 const Content& message);
  Result<void> sendChatPresence(ClientState& c, const Deadline& d, const Jid& chat,
                                ChatPresence state, PresenceMedia media);
  Result<UploadResult> upload(ClientState& c, const Deadline& d, const std::filesystem::path& file,
                              MediaKind kind);
  Result<std::vector<GroupInfo>> joinedGroups(ClientState& c, const Deadline& d);
  Result<GroupInfo> groupInfo(ClientState& c, const Deadline& d, const Jid& group);
  Result<std::vector<GroupParticipant>> updateParticipants(ClientState& c, const Deadline& d,
                                                           const Jid& group,
                                                           const std::vector<Jid>& members,
                                                           ParticipantAction action);
  Result<std::vector<JoinRequest>> joinRequests(ClientState& c, const Deadline& d,
                                                const Jid& group);
  Result<std::vector<GroupParticipant>> updateJoinRequests(ClientState& c, const Deadline& d,
                                                           const Jid& group,
                                                           const std::vector<Jid>& requesters,
                                                           JoinRequestAction action);
  Result<void> setAnnounce(ClientState& c, const Deadline& d, const Jid& group, bool announce);
  Result<void> setTopic(ClientState& c, const Deadline& d, const Jid& group,
                        const TopicChange& change);

  // Control functions (network_control.cpp).
  Result<void> addPhone(const PhoneSpec& desc);
  Result<void> setPushName(std::string_view number, std::string_view name);
  Result<void> saveContacts(std::string_view owner, const std::vector<SimContact>& contacts);
  Result<std::string> createGroup(const GroupSpec& desc);
  Result<void> addMember(std::string_view group, std::string_view number, bool admin);
  Result<void> removeMember(std::string_view group, std::string_view number);
  Result<void> setAdmin(std::string_view group, std::string_view number, bool admin);
  Result<void> setGroupAnnounce(std::string_view group, bool announce);
  Result<void> setApproval(std::string_view group, bool approval);
  Result<std::string> post(const Post& post);
  Result<void> requestJoin(std::string_view group, std::string_view number);
  Result<void> scanQr(std::string_view account, std::string_view number);
  Result<void> scanCode(std::string_view code, std::string_view number);
  Result<void> confirmPairingCode(std::string_view number, std::string_view code);
  std::string currentQr(std::string_view account) const;
  Result<void> drop(std::string_view account);
  void cutNetwork(std::string_view account);
  void stallNetwork(std::string_view account);
  void restoreNetwork(std::string_view account);
  Result<void> logoutFromPhone(std::string_view account);
  Result<void> temporaryBan(std::string_view account, int code, Duration expire);
  Result<void> connectFailure(std::string_view account, int reason, std::string message);
  Result<void> streamReplaced(std::string_view account);
  Result<void> clientOutdated(std::string_view account);
  void setSlow(std::string_view account, Duration delay, std::string_view op);
  void refuseSendsForRate(std::string_view account, int count);
  std::vector<NetLogEntry> netLog(std::uint64_t afterSeq) const;
  SimWorld world() const;
  std::optional<SimGroup> group(std::string_view id) const;
  std::optional<std::string> groupId(std::string_view id) const;
  std::optional<SimPhone> phone(std::string_view number) const;
  std::optional<std::string> uploadedBytes(std::string_view directPath) const;
  bool online(std::string_view account) const;
  bool idle() const;

 private:
  // ---- Helpers; those that need mu_ held say so (BW_REQUIRES).

  // Runs a request of client `c`: checks the connection, waits out a slowness
  // fault (without mu_, bounded by the deadline), then runs `body` under mu_.
  template <class T>
  Result<T> request(ClientState& c, const Deadline& d, std::string_view op, bool needLogin,
                    const std::function<Result<T>()>& body);
  std::optional<Error> checkRequest(const ClientState& c, bool needLogin) const BW_REQUIRES(mu_);
  Duration slowFor(std::string_view account, std::string_view op) const BW_REQUIRES(mu_);

  std::uint64_t addTimer(Duration after, std::function<void()> fn) BW_REQUIRES(mu_);
  void cancelTimer(std::uint64_t& id) BW_REQUIRES(mu_);
  void timerLoop(std::stop_token stop);
  void deliveryLoop(std::stop_token stop);
  // Updates the client's store from an event before its handler sees it (no mu_).
  void learn(ClientState& c, const Event& event);
  void learnGroup(ClientState& c, const GroupInfo& info);

  void emit(ClientState& c, Event event) BW_REQUIRES(mu_);
  std::vector<std::shared_ptr<ClientState>> clientsOf(std::string_view account) const
      BW_REQUIRES(mu_);
  std::vector<std::shared_ptr<ClientState>> liveClientsOf(std::string_view account) const
      BW_REQUIRES(mu_);
  // Logged-in clients whose phone is a member of the group.
  std::vector<std::shared_ptr<ClientState>> groupAudience(const SimGroup& g) const BW_REQUIRES(mu_);

  // Socket up for a linked store: checks the link and bans, then logs in.
  void login(ClientState& c) BW_REQUIRES(mu_);
  // Connection lost or closed: socket and login down, QR ended.
  void goOffline(ClientState& c, bool reconnect) BW_REQUIRES(mu_);
  void scheduleReconnect(ClientState& c) BW_REQUIRES(mu_);
  void startQr(ClientState& c) BW_REQUIRES(mu_);
  void nextQr(const std::shared_ptr<ClientState>& c) BW_REQUIRES(mu_);
  // Ends a QR channel (with an Error item when `error` is not empty) and
  // forgets a pairing code.
  void endPairing(ClientState& c, std::string_view error = {}) BW_REQUIRES(mu_);
  Result<void> link(ClientState& c, std::string_view number, const std::string& name,
                    const std::string& platform) BW_REQUIRES(mu_);
  // Shares the phone's address book (or only the entries for `numbers`) with
  // the client's store.
  void syncContacts(ClientState& c, const SimPhone& phone,
                    const std::vector<std::string>& numbers = {}) BW_REQUIRES(mu_);
  Result<void> liveFault(std::string_view account, const std::function<void(ClientState&)>& apply)
      BW_REQUIRES(mu_);

  // Marks the world changed. The timer thread writes it at most kSaveDelay
  // later, outside the lock, and shutdown writes what is still unwritten: a
  // burst of changes costs one write, and no caller waits on the disk.
  void save() BW_REQUIRES(mu_);
  // Writes the world now, letting go of mu_ meanwhile.
  void writeWorld() BW_REQUIRES(mu_);
  void record(NetLogEntry entry) BW_REQUIRES(mu_);
  std::uint64_t nextSerial() BW_REQUIRES(mu_);
  std::string newMessageId() BW_REQUIRES(mu_);
  std::string newLid() BW_REQUIRES(mu_);

  // Identities.
  Jid groupJid(const SimGroup& g) const BW_REQUIRES(mu_);
  Jid pnJid(const SimPhone& p) const BW_REQUIRES(mu_);
  Jid lidJid(const SimPhone& p) const BW_REQUIRES(mu_);
  // How a group lists a phone, and the phone's other identity there (may be empty).
  Jid addressed(const SimGroup& g, const SimPhone& p) const BW_REQUIRES(mu_);
  Jid alternative(const SimGroup& g, const SimPhone& p) const BW_REQUIRES(mu_);
  // The phone an identity names (phone-number or LID form), or null.
  SimPhone* phoneOf(const Jid& jid) BW_REQUIRES(mu_);
  GroupInfo groupInfoOf(const SimGroup& g) const BW_REQUIRES(mu_);
  SimGroup* findGroup(std::string_view id) BW_REQUIRES(mu_);

  // Hands a message to its audience: a group's, or for a private message (g
  // null) the clients of `from` and `to`; `except` (the sending client) gets
  // nothing.
  void deliverMessage(const SimGroup* g, const SimPhone& from, int fromDevice, const SimPhone* to,
                      const std::vector<std::shared_ptr<ClientState>>& audience,
                      const Content& content, const std::string& id, const ClientState* except)
      BW_REQUIRES(mu_);
  std::vector<std::shared_ptr<ClientState>> phoneAudience(std::string_view a,
                                                          std::string_view b) const
      BW_REQUIRES(mu_);
  // JoinedGroup for the clients of a phone that joined a group.
  void joined(const SimGroup& g, std::string_view number) BW_REQUIRES(mu_);
  // Sends `change` to `before` and the group's audience now, except to the
  // phones in `added` (they get JoinedGroup).
  void announceChange(const SimGroup& g, const std::vector<std::shared_ptr<ClientState>>& before,
                      GroupInfoChanged change, const std::vector<std::string>& added)
      BW_REQUIRES(mu_);

  Clock& clock_;
  Log& log_;
  const std::filesystem::path dataDir_;
  const std::filesystem::path worldFile_;
  const NetworkOptions options_;

  mutable Mutex mu_;
  bool stopping_ BW_GUARDED_BY(mu_) = false;
  DeviceProps props_ BW_GUARDED_BY(mu_){"Brasswick", 7};
  SimWorld world_ BW_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<ClientState>> clients_ BW_GUARDED_BY(mu_);
  std::map<std::pair<SteadyTime, std::uint64_t>, std::function<void()>> timers_ BW_GUARDED_BY(mu_);
  std::uint64_t nextTimerId_ BW_GUARDED_BY(mu_) = 1;
  bool timersChanged_ BW_GUARDED_BY(mu_) = false;
  // The timer task waits for its next timer, having seen every change.
  bool timerWaiting_ BW_GUARDED_BY(mu_) = false;
  // While a timer runs: when it was due. Timers it adds count from then, so a
  // chain of timers keeps its pace however late the timer thread got to run.
  std::optional<SteadyTime> firingAt_ BW_GUARDED_BY(mu_);
  std::optional<SteadyTime> saveDue_ BW_GUARDED_BY(mu_);  // while the world has unwritten changes
  std::condition_variable_any timerCv_;
  // Clients with queued events, in turn. One thread delivers to every client:
  // handlers only hand events on, and one thread keeps each client's order.
  std::deque<std::shared_ptr<ClientState>> ready_ BW_GUARDED_BY(mu_);
  std::condition_variable_any deliveryCv_;
  std::set<std::string, std::less<>> cut_ BW_GUARDED_BY(mu_);
  std::set<std::string, std::less<>> stalled_ BW_GUARDED_BY(mu_);
  std::map<std::pair<std::string, std::string>, Duration, std::less<>> slow_ BW_GUARDED_BY(mu_);
  // account -> sends still to refuse
  std::map<std::string, int, std::less<>> rateRefusals_ BW_GUARDED_BY(mu_);
  std::map<std::string, Upload, std::less<>> uploads_ BW_GUARDED_BY(mu_);
  std::deque<std::string> uploadOrder_ BW_GUARDED_BY(mu_);
  std::deque<NetLogEntry> logEntries_ BW_GUARDED_BY(mu_);
  std::uint64_t nextSeq_ BW_GUARDED_BY(mu_) = 1;
  ThreadGroup tasks_;  // last: stopped first
};

template <class T>
Result<T> WhatsAppService::request(ClientState& c, const Deadline& d, std::string_view op,
                                   bool needLogin, const std::function<Result<T>()>& body) {
  Duration slow{};
  {
    MutexLock g(mu_);
    if (auto e = checkRequest(c, needLogin)) return std::unexpected(*e);
    slow = slowFor(c.account, op);
  }
  if (d.expired()) return std::unexpected(deadlineExceeded());
  if (slow > Duration::zero()) {
    SteadyTime answer = clock_.steadyNow() + slow;
    // The wait ends with the network or with the request's own stop signal.
    std::stop_source ended;
    std::stop_callback onClose(tasks_.token(), [&] { ended.request_stop(); });
    std::stop_callback onStop(d.stop(), [&] { ended.request_stop(); });
    if (!clock_.sleepUntil(std::min(answer, d.at()), ended.get_token(), "slow answer")) {
      return std::unexpected(tasks_.stopping() ? closed() : canceled());
    }
    if (clock_.steadyNow() < answer) return std::unexpected(deadlineExceeded());
  }
  MutexLock g(mu_);
  if (auto e = checkRequest(c, needLogin)) return std::unexpected(*e);
  return body();
}

// Helpers shared by the simulator's sources.
NetLogEntry logEntry(std::string account, std::string kind, std::string chat = {},
                     std::string target = {});
std::string digitsOf(std::string_view text);
std::string groupIdOf(std::string_view text);  // strips "@g.us"
std::string sha256(std::string_view bytes);
std::string hexUpper(std::string_view bytes);

}  // namespace bw::wa::sim
