// The simulated WhatsApp network: an in-process wa::Backend with phones,
// linked devices, groups, members, LIDs, contacts, join requests, admin rights,
// WhatsApp-like refusals and faults on demand, plus the control functions that
// tests and the demo mode use to act as the phones and to watch what the program
// did. Time is the given Clock's: QR codes rotate, reconnections and slow
// answers wait on it, so a ManualClock drives everything deterministically.
//
// The world (phones, groups, linked devices, bans) is saved in
// <data>/simnet.json; each account's half of a link lives in its session
// database, so a restart keeps linked devices.
//
// Events: one delivery thread of the network calls the clients' handlers, one
// event of one client per turn, so each client gets its events one at a time in
// the order the network produced them and a busy client never holds back the
// others. Timers run on one timer thread of the network.
//
// Thread-safe. The destructor stops the timer and delivery threads (waiting for
// a handler that is running); clients that outlive the network fail every
// request with "network closed" (their stores still answer from the database).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "wa/backend.hpp"
#include "wa/sim/control.hpp"
#include "wa/sim/net_log.hpp"
#include "wa/sim/world.hpp"

namespace bw::wa::sim {

struct NetworkOptions {
  Duration firstQrTimeout = std::chrono::seconds(60);  // how long the first QR code is valid
  Duration qrTimeout = std::chrono::seconds(20);       // each later code
  int qrCodes = 6;  // codes per QR channel; then the channel reports Timeout
  // The n-th reconnection attempt after a lost connection waits n times this
  // (at most 30 seconds).
  Duration reconnectDelay = std::chrono::seconds(2);
  std::uint64_t seed = 0x5eed;   // for identities, codes and message ids
  std::size_t logLimit = 10000;  // network log entries kept
};

class WhatsAppService;

class Network final : public Backend {
 public:
  // Loads the world from <dataDir>/simnet.json (missing: empty; corrupt: empty
  // with one log line). REQUIRES: `clock` and `log` outlive the network.
  Network(Clock& clock, Log& log, std::filesystem::path dataDir, NetworkOptions options = {});
  ~Network() override;
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // wa::Backend
  void setDeviceProps(const DeviceProps& props) override;
  Result<std::shared_ptr<Store>> openStore(std::string_view accountId) override;
  Result<std::shared_ptr<Client>> newClient(std::shared_ptr<Store> store, EventHandler handler,
                                            ClientOptions options) override;

  // ---- The world, acting as phones. Numbers are digits with country code;
  // groups are named by id ("120363...", with or without "@g.us"). Changes
  // reach the connected clients as events, as they would on WhatsApp.

  [[nodiscard]] Result<void> addPhone(const PhoneSpec& desc);
  [[nodiscard]] Result<void> setPushName(std::string_view number, std::string_view name);
  // Saves `number` under `name` in the address book of phone `owner`.
  [[nodiscard]] Result<void> saveContact(std::string_view owner, std::string_view number,
                                         std::string_view name);
  [[nodiscard]] Result<void> saveContacts(std::string_view owner,
                                          const std::vector<SimContact>& contacts);
  // Returns the new group's id.
  [[nodiscard]] Result<std::string> createGroup(const GroupSpec& desc);
  [[nodiscard]] Result<void> addMember(std::string_view group, std::string_view number,
                                       bool admin = false);
  // The member leaves (or is removed by an admin's phone).
  [[nodiscard]] Result<void> removeMember(std::string_view group, std::string_view number);
  [[nodiscard]] Result<void> setAdmin(std::string_view group, std::string_view number, bool admin);
  // Group settings changed from a phone.
  [[nodiscard]] Result<void> setAnnounce(std::string_view group, bool announce);
  [[nodiscard]] Result<void> setApproval(std::string_view group, bool approval);
  // A phone posts a message; returns its message id.
  [[nodiscard]] Result<std::string> post(const Post& post);
  // A phone asks to join a group (joins at once when it needs no approval).
  [[nodiscard]] Result<void> requestJoin(std::string_view group, std::string_view number);

  // ---- Linking.

  // Phone `number` (empty: the phone meant for the account) scans the QR code the
  // account's client shows now. Fails when none is shown.
  [[nodiscard]] Result<void> scanQr(std::string_view account, std::string_view number = {});
  // Phone `number` scans a QR code text; fails for an expired or unknown code.
  [[nodiscard]] Result<void> scanCode(std::string_view code, std::string_view number);
  // Phone `number` enters a pairing code; refused unless a client asked for
  // that code for that phone.
  [[nodiscard]] Result<void> confirmPairingCode(std::string_view number, std::string_view code);
  // The QR code the account's client shows now, or empty.
  std::string currentQr(std::string_view account) const;

  // ---- Faults. Those on a live connection fail when the account has none.

  // The connection drops; the client reconnects by itself.
  [[nodiscard]] Result<void> drop(std::string_view account);
  // Drops the connection and makes every (re)connection fail until restored.
  void cutNetwork(std::string_view account);
  void restoreNetwork(std::string_view account);
  // Connections of the account open but WhatsApp never answers: no QR code, no
  // login, until restoreNetwork().
  void stallNetwork(std::string_view account);
  // The phone removes the account's linked device (LoggedOut now, or when
  // connecting next).
  [[nodiscard]] Result<void> logoutFromPhone(std::string_view account);
  // Bans the account's phone for `expire` (TemporaryBan now and at every
  // connection until it ends).
  [[nodiscard]] Result<void> temporaryBan(std::string_view account, int code, Duration expire);
  // WhatsApp closes the live connection with a reason code; the client
  // reconnects by itself only for codes of 500 and above.
  [[nodiscard]] Result<void> connectFailure(std::string_view account, int reason,
                                            std::string message);
  [[nodiscard]] Result<void> streamReplaced(std::string_view account);
  [[nodiscard]] Result<void> clientOutdated(std::string_view account);
  // Requests of the account's clients take `delay` before they are answered (a
  // deadline that passes first fails them). `op` names one Client function
  // ("sendMessage", "groupInfo", ...); empty: every request. Zero clears.
  void setSlow(std::string_view account, Duration delay, std::string_view op = {});
  // The account's next `count` message sends are refused with 429
  // "rate-overlimit", as WhatsApp refuses a number that sends too much. Zero clears.
  void refuseSendsForRate(std::string_view account, int count);

  // ---- Watching.

  // Log entries with a sequence number above `afterSeq`, oldest first.
  std::vector<NetLogEntry> netLog(std::uint64_t afterSeq = 0) const;
  SimWorld world() const;
  std::optional<SimGroup> group(std::string_view id) const;
  // The id of the group with that id (with or without "@g.us"), without copying the group.
  std::optional<std::string> groupId(std::string_view id) const;
  std::optional<SimPhone> phone(std::string_view number) const;
  // The plain bytes of an upload, by its direct path.
  std::optional<std::string> uploadedBytes(std::string_view directPath) const;
  // Whether a client of the account is connected and logged in.
  bool online(std::string_view account) const;
  // No event waits for delivery, no handler is running and the timer task waits
  // for its next timer (for tests that move a manual clock).
  bool idle() const;

 private:
  std::shared_ptr<WhatsAppService> service_;
};

// Fills an empty world for the demo mode: one phone per account (meant for it),
// a group owner, a dozen other phones (some known only by LID, a few saved in
// the account phones' address books) and four groups, one of which needs
// approval to join and has a pending request. Each account's phone is an admin
// of every group but one, where it is a plain member. Returns false (and
// changes nothing) when the world already has phones.
[[nodiscard]] Result<bool> seedDemo(Network& network, const std::vector<std::string>& accountIds);

}  // namespace bw::wa::sim
