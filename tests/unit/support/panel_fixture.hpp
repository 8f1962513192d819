// Test support: the panel served over real HTTP on 127.0.0.1 (a free port), on a
// manual clock, with stand-in accounts. Plug handlers into `panel`, set
// `statuses`, then start(); the destructor stops the server and joins it.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "support/http_client.hpp"
#include "support/manual_clock.hpp"
#include "support/sandbox.hpp"
#include "web/panel.hpp"
#include "web/server.hpp"

namespace bw::test {

class PanelFixture {
 public:
  static constexpr std::string_view kPassword = "open sesame";
  static constexpr std::string_view kToken = "tok-123";
  static constexpr std::string_view kStartKey = "start-key-abcdefghijklmn";
  static constexpr std::string_view kDeviceKey = "device-key-0123456789abcdefghij";

  explicit PanelFixture(ServerLimits limits = {});
  ~PanelFixture();
  PanelFixture(const PanelFixture&) = delete;
  PanelFixture& operator=(const PanelFixture&) = delete;

  // Binds and serves; false when binding failed.
  bool start();
  int port() const { return port_; }

  // Signs in with the password; the session id, or "" on failure.
  std::string signIn();
  // The name of a stand-in account ("?" for another address).
  std::string accountName(const Account* account) const;

  ManualClock clock{SysTime(std::chrono::seconds(1'700'000'000))};
  LogCapture logs;
  Log log{clock, logs.sink()};
  web::SseHub hub;
  std::vector<std::string> statuses;  // the snapshot; set before start()
  // Runs each time a stream takes the snapshot, just after; set before start().
  std::function<void()> onSnapshot;
  // Stand-ins: the panel only hands the reference on, so distinct addresses serve.
  std::map<std::string, Account*, std::less<>> accounts;
  web::Panel panel;
  PanelServer server;

 private:
  alignas(std::max_align_t) std::byte slots_[3][64]{};
  std::thread serving_;
  int port_ = 0;
};

}  // namespace bw::test
