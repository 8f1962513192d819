// Test support for the connection code: an App on a simulated network and a
// manual clock (AppFixture), with phones for its accounts, helpers that link an
// account and move virtual time, and a recorder of the frames handed to the
// automation.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "connection/frames.hpp"
#include "core/mutex.hpp"
#include "support/app_fixture.hpp"

namespace bw::test {

// Collects frames. Thread-safe.
class FrameLog {
 public:
  FrameSink sink();
  std::vector<Frame> events() const;
  std::vector<Frame> requests() const;
  // Waits (in real time) until at least `n` event frames have come.
  bool waitEvents(std::size_t n) const;
  bool waitRequests(std::size_t n) const;

 private:
  mutable Mutex mu_;
  std::vector<Frame> events_ BW_GUARDED_BY(mu_);
  std::vector<Frame> requests_ BW_GUARDED_BY(mu_);
};

class LinkFixture : public ::testing::Test {
 protected:
  // The phone meant for account "one" (and "two" has the next number).
  static constexpr std::string_view kPhone = "8613800138000";
  static constexpr std::string_view kPhoneTwo = "8613800138002";

  explicit LinkFixture(std::vector<AccountDef> accounts = {{"one", "店铺"}});

  // Builds, serves and starts the App; returns it.
  App& startApp();
  // Builds the App again over the same folders (a program restart).
  App& restartApp();

  Account& account(std::string_view id = "one") { return fx->account(id); }
  wa::sim::Network& net() { return *fx->net; }
  // The account's current QR code text.
  std::string qrOf(std::string_view id = "one");

  // Waits for the account's QR code, scans it with its phone and waits until
  // connected.
  void link(std::string_view id = "one");
  // Moves virtual time in steps of `step` until `ready` holds, looking before
  // each step once the program has settled (ManualClock::settle); returns the
  // virtual time it took, or nothing when it did not happen within `limit`.
  std::optional<Duration> advanceUntil(const std::function<bool()>& ready, Duration limit,
                                       Duration step = std::chrono::seconds(1));
  // Waits (in real time) until a timer of that name is set in the App.
  void waitTimer(std::string_view name);
  // Waits until the account is in `state`; false after about ten real seconds.
  bool waitState(std::string_view state, std::string_view id = "one") {
    return fx->waitState(id, state);
  }
  // Makes `groups` the managed groups of the account.
  void manage(const std::vector<std::int64_t>& groups, std::string_view id = "one");

  std::vector<AccountDef> accounts_;
  // Declared before the App so that it outlives the App's frame tasks.
  std::shared_ptr<FrameLog> frames = std::make_shared<FrameLog>();
  // Set before startApp(): false leaves the frames to the App's own automation.
  bool recordFrames = true;
  std::unique_ptr<AppFixture> fx;
};

}  // namespace bw::test
