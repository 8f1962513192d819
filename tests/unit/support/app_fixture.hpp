// Test support: a whole App over a temporary program folder, on a manual clock,
// with its panel served over real HTTP on 127.0.0.1 (a free port). API calls use
// the bearer token, so they need no sign-in. With `simulate` set before start(),
// the App runs on a simulated WhatsApp network (`net`, owned by the App) with its
// control routes plugged into the panel.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "support/http_client.hpp"
#include "support/manual_clock.hpp"
#include "support/sandbox.hpp"
#include "wa/sim/network.hpp"
#include "web/server.hpp"

namespace bw::test {

class AppFixture {
 public:
  static constexpr std::string_view kToken = "test-token";

  // Accounts as (id, name) pairs, in configuration order.
  explicit AppFixture(std::vector<AccountDef> accounts = {{"one", "店铺"}, {"two", ""}});
  ~AppFixture();

  // Builds the App (after the test has placed files in the data folder) and serves
  // it; a second call first stops the App it built before (a program restart).
  App& start();
  // Stops serving and destroys the App.
  void stop();
  App& app() { return *app_; }
  Account& account(std::string_view id) { return *app_->accounts.find(id); }
  int port() const { return port_; }

  // One API call with the bearer token; `body` is sent as application/json.
  HttpReply call(std::string_view method, std::string_view path, std::string_view body = {});

  // Waits (in real time) until the account's status satisfies `ready`.
  bool waitStatus(std::string_view id, const std::function<bool(const AccountStatus&)>& ready);
  // Waits until the account's state is `state`.
  bool waitState(std::string_view id, std::string_view state);

  TempDir root;
  std::filesystem::path dataDir;
  ManualClock clock;
  LogCapture logs;
  std::vector<AccountDef> accountDefs;
  std::atomic<int> restarts = 0;  // restarts the App asked for

  // Set before start().
  bool simulate = false;
  wa::sim::NetworkOptions netOptions;
  // Runs on the network after it is made, before the App starts (phones, groups).
  std::function<void(wa::sim::Network&)> prepareNetwork;
  FrameSink frames;
  bool logFrames = false;

  wa::sim::Network* net = nullptr;  // after start(), with `simulate`

 private:
  std::unique_ptr<App> app_;
  std::shared_ptr<void> idleProbe_;  // the App's runtime and network, for the clock
  std::unique_ptr<PanelServer> server_;
  std::thread serving_;
  int port_ = 0;
};

}  // namespace bw::test
