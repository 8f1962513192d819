// An account's link to WhatsApp as a companion device: the connection loop that
// opens the session store, makes a client, pairs an unlinked device by QR code
// or phone pairing code, connects a linked one, turns the client's events into
// the account's connection state, and starts over when an attempt is given up,
// unlinked or logged out. Message and group events go on to frames.hpp and the
// directory's group cache.
//
// States: "starting" at each attempt; "qr" while codes are shown; "connected";
// "disconnected" (with a note when the cause is known); "banned"; "loggedout".
// Time limits: pairing code 30 s, logout 10 s, device deletion 5 s; 10 s between
// attempts, 3 s between two QR channels, the group list 2 s after connecting.
// A temporary ban with a given length ends when it says: a fresh attempt then
// connects at once. One without a length, and a refused connection (402, 406),
// stay "banned" until the operator unlinks.
// An attempt that shows neither a QR code nor a connection within 30 s is given
// up as "disconnected" with a note, and the loop tries again; so is one whose
// connect fails at once. A linked device that cannot reach WhatsApp shows why
// while its client keeps trying.
//
// Thread safety: every step of an attempt, every client event and every QR item
// runs as a job of the account's `events` executor, one at a time and in order;
// the pauses between them are timers, so no thread waits for them. Panel
// requests (pairWithPhone, unlink, restartConn) may come from any thread.
// Shared fields are written under the account lock, never held across a
// WhatsApp request or a wait.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "account/account.hpp"
#include "connection/frames.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "global/global_store.hpp"
#include "wa/backend.hpp"

namespace bw {

// What every linked device registers itself as.
inline constexpr std::string_view kDeviceName = "Brasswick";
inline constexpr int kDevicePlatformDesktop = 7;

// The program's side of every account's connection. One for the process.
class Connections {
 public:
  // Sets the device properties on `backend` (before anything connects). A null
  // backend: no account ever connects (start() says so, with `unavailableNote`
  // when it is given). REQUIRES: `backend`, `runtime` and `global` outlive this
  // object, and the runtime stops before the backend and the accounts go.
  Connections(wa::Backend* backend, Runtime& runtime, const GlobalStore& global, FrameSink sink,
              std::string unavailableNote = {});
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // Starts the account's connection loop and join-request poller.
  void start(Account& account);

  // One attempt: open the store, make a client, connect or start pairing. Ends
  // when it fails to start or restartConn() ends it; the next one begins 10 s
  // later. REQUIRES: runs on the account's executor.
  void runOnce(Account& account);
  // The account's session store ("wa-<id>.db").
  [[nodiscard]] Result<std::shared_ptr<wa::Store>> openStore(std::string_view accountId);
  // One event of the account's client. REQUIRES: runs on the account's executor.
  void handleEvent(Account& account, const wa::Event& event);

  // Ends the current connection attempt; the loop starts a new one 10 seconds
  // later. Harmless when there is none.
  void restartConn(Account& account);
  // Logs a linked device out, then restarts the connection. When the logout fails
  // (WhatsApp unreachable, the stream replaced) the stored device is deleted
  // anyway, so the next attempt pairs anew.
  void unlink(Account& account);
  // Disconnects every account's client and opens no new attempt (the program
  // is quitting).
  void closeAll(const std::vector<std::unique_ptr<Account>>& accounts);

 private:
  // The client's events, its QR channel's items and the timers of an attempt
  // reach it as jobs of the account's executor; `bytes` is about what the job
  // holds. A refused job is counted in the account's eventDrops.
  void post(Account& account, std::move_only_function<void()> step, std::size_t bytes = 0);
  void after(Account& account, Duration delay, std::string name,
             std::move_only_function<void()> step, std::uint64_t* timer = nullptr);
  // False when the connect failed and the attempt is over.
  bool startPairing(Account& account, std::uint64_t attempt);
  void connectFailed(Account& account, std::uint64_t attempt, const Error& error);
  void onQrItem(Account& account, std::uint64_t attempt, const std::shared_ptr<wa::QrChannel>& qr,
                std::optional<wa::QrItem> item);
  void endAttempt(Account& account, std::uint64_t attempt);
  // Closes the attempt's client and channel; false when `attempt` is not the open one.
  bool closeAttempt(Account& account, std::uint64_t attempt);
  // A temporary ban of `attempt` has run out: connect again now.
  void endBan(Account& account, std::uint64_t attempt);
  void retryLater(Account& account);
  void giveUpStarting(Account& account, std::uint64_t attempt);
  void onConnected(Account& account);
  void onConnectError(Account& account, const wa::ConnectError& e);
  void joinRequestRound(Account& account);

  wa::Backend* const backend_;
  Runtime& runtime_;
  const GlobalStore& global_;
  const FrameSink sink_;  // where frames go
  const std::string unavailableNote_;
};

// Asks for a phone pairing code for `phone` (only its ASCII digits count) while
// the account shows QR codes; the code is kept in the account's status.
// Errors: "账号当前不在待配对状态", "请输入含国家区号的手机号，例如 8613800138000",
// "还没连上 WhatsApp，请稍后再试", or WhatsApp's own.
[[nodiscard]] Result<std::string> pairWithPhone(Account& account, std::string_view phone);

// Deletes the stored device (errors ignored).
void dropDevice(Account& account);

// The ASCII digits of `text`.
std::string digitsOnly(std::string_view text);

}  // namespace bw
