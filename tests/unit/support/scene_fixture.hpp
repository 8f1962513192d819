// Test support for the action layer: an App on the simulated network with
// account "one" linked and admin of a managed group ("店群") whose members are
// a visible member, a member who shows only a LID and the group's owner, plus
// helpers that run a call on a thread of its own while virtual time moves on,
// and that read what the account sent.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/link_fixture.hpp"
#include "wa/sim/net_log.hpp"

namespace bw::test {

class SceneFixture : public LinkFixture {
 protected:
  static constexpr const char* kMember = "8613700000001";
  static constexpr const char* kHidden = "8613700000002";  // shows only a LID
  static constexpr const char* kOwner = "8613900139000";
  static constexpr const char* kStranger = "8613700000009";  // in no group, not a contact

  explicit SceneFixture(std::vector<AccountDef> accounts = {{"one", "店铺"}})
      : LinkFixture(std::move(accounts)) {}

  void SetUp() override;

  // Runs `f` on a thread of its own, moving virtual time on in steps of `step`
  // until it returns, and returns its result.
  template <class F>
  auto timed(F f, Duration step = std::chrono::milliseconds(100)) {
    std::optional<decltype(f())> out;
    std::atomic<bool> finished = false;
    std::thread worker([&] {
      out.emplace(f());
      finished = true;
    });
    while (!advanceUntil([&] { return finished.load(); }, std::chrono::hours(1), step)) {
      ADD_FAILURE() << "still running after an hour of virtual time";
    }
    worker.join();
    return std::move(*out);
  }

  // What account `account` did on the network, of one kind, oldest first.
  std::vector<wa::sim::NetLogEntry> netLog(std::string_view kind,
                                           std::string_view account = "one") const;
  // The group's chat identity text ("<id>@g.us").
  std::string chat() const { return group + "@g.us"; }
  // The LID number of a phone.
  std::string lidOf(std::string_view number);

  std::string group;     // the managed group's id
  std::int64_t gid = 0;  // its number
};

}  // namespace bw::test
