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
// An attempt that shows neither a QR code nor a connection within 30 s is given
// up as "disconnected" with a note, and the loop tries again.
//
// Thread safety: per account the connection loop (blocking while an attempt
// lasts), a pairing task while pairing, the client's event delivery, and panel
// requests (pairWithPhone, unlink) run at once. Shared fields are written under
// the account lock, never held across a WhatsApp request or a wait.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "account/account.hpp"
#include "connection/frames.hpp"
#include "core/error.hpp"
#include "core/tasks.hpp"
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
  // backend: no account ever connects (start() says so). REQUIRES: `backend`,
  // `tasks` and `global` outlive this object and every task it starts.
  Connections(wa::Backend* backend, Tasks& tasks, const GlobalStore& global, FrameSink sink);
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // Starts the account's connection loop and join-request poller.
  void start(Account& account);

  // The connection loop: one attempt after the other, 10 seconds apart.
  void run(Account& account, std::stop_token stop);
  // One attempt; returns when it fails to start or its stop signal is closed.
  void runOnce(Account& account, std::stop_token stop);
  // The account's session store ("wa-<id>.db").
  [[nodiscard]] Result<std::shared_ptr<wa::Store>> openStore(std::string_view accountId);
  // Shows QR codes of an unlinked device, channel after channel, until a phone
  // links it or `signal` (the attempt's stop signal) or `stop` is requested.
  void pairLoop(Account& account, std::shared_ptr<wa::Client> cli, std::stop_token signal,
                std::stop_token stop);
  // One event of the account's client.
  void handleEvent(Account& account, const wa::Event& event);

 private:
  void onConnected(Account& account);

  wa::Backend* const backend_;
  Tasks& tasks_;
  const GlobalStore& global_;
  const FrameRoute route_;  // where frames go
};

// Asks for a phone pairing code for `phone` (only its ASCII digits count) while
// the account shows QR codes; the code is kept in the account's status.
// Errors: "账号当前不在待配对状态", "请输入含国家区号的手机号，例如 8613800138000",
// "还没连上 WhatsApp，请稍后再试", or WhatsApp's own.
[[nodiscard]] Result<std::string> pairWithPhone(Account& account, std::string_view phone);

// Logs a linked device out (errors ignored), then restarts the connection.
void unlink(Account& account);

// Ends the current connection attempt; the loop starts a new one 10 seconds
// later. Harmless when there is none.
void restartConn(Account& account);

// Deletes the stored device (errors ignored).
void dropDevice(Account& account);

// The ASCII digits of `text`.
std::string digitsOnly(std::string_view text);

}  // namespace bw
