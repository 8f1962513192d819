// Test support for the automation: the action-layer scene (scene_fixture.hpp)
// with the App's own automation receiving the frames, a second managed group,
// and helpers that change the settings, post as a member and read what the
// account did. An exact rule "ping" answered "pong" lets a test wait until
// every frame posted before it has been handled.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings.hpp"
#include "support/scene_fixture.hpp"

namespace bw::test {

class AutomationFixture : public SceneFixture {
 protected:
  explicit AutomationFixture(std::vector<AccountDef> accounts = {{"one", "店铺"}})
      : SceneFixture(std::move(accounts)) {
    recordFrames = false;
  }

  void SetUp() override;

  // Changes the account's settings (then normalised as when loaded); the ping
  // rule stays first.
  void configure(const std::function<void(Settings&)>& change);
  // A message from `from` in `chat` (the managed group by default); its id.
  std::string post(std::string_view from, std::string_view text, std::string kind = "text",
                   std::string chatId = {});
  // Waits until every frame posted so far has been handled and its messages
  // sent: the owner says "ping" and the answer comes.
  void sync();
  // The texts the account sent to a group, oldest first (the pong answers left out).
  std::vector<std::string> said(const std::string& chatId = {}) const;
  // Moves virtual time until the account has sent `n` texts (pongs left out).
  bool waitSaid(std::size_t n, const std::string& chatId = {});
  // Messages the account deleted, and members it removed.
  std::size_t revoked() const { return netLog("revoke").size(); }
  std::size_t removed() const { return netLog("remove").size(); }

  TzGuard tz{"UTC0"};  // activity counts and lead times by a fixed local day
  std::string other;   // a second managed group with the member
  std::int64_t otherGid = 0;
  std::size_t pongs = 0;
};

}  // namespace bw::test
