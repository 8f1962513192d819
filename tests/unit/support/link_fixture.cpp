/*
 * Gives tests an App on a simulated network, with one phone per account and virtual time moved by
 * hand. startApp() installs the frame recorder and the hook that adds the phones, then builds and
 * starts the App; restartApp() relies on both still being set. Linking and changing settings need
 * a started App. The frame log fills from callbacks and is read by copy, both under its mutex.
 */
#include "support/link_fixture.hpp"

#include <thread>

#include "core/json_record.hpp"
#include "support/sandbox.hpp"

namespace bw::test {

using namespace std::chrono_literals;

// Both callbacks hold a bare `this`, so the log must outlive every copy of the sink.
FrameSink FrameLog::sink() {
  return FrameSink{.onEvent =
                       [this](Account&, Frame f) {
                         MutexLock g(mu_);
                         events_.push_back(std::move(f));
                       },
                   .onJoinRequest =
                       [this](Account&, const Frame& f, std::shared_ptr<const Settings>) {
                         MutexLock g(mu_);
                         requests_.push_back(f);
                       }};
}

std::vector<Frame> FrameLog::events() const {
  MutexLock g(mu_);
  return events_;
}

std::vector<Frame> FrameLog::requests() const {
  MutexLock g(mu_);
  return requests_;
}

bool FrameLog::waitEvents(std::size_t n) const {
  // The lock is taken only while events() copies the list, so frames can still arrive between
  // looks.
  return waitFor([&] { return events().size() >= n; });
}

bool FrameLog::waitRequests(std::size_t n) const {
  return waitFor([&] { return requests().size() >= n; });
}

LinkFixture::LinkFixture(std::vector<AccountDef> accounts)
    : accounts_(std::move(accounts)), fx(std::make_unique<AppFixture>(accounts_)) {}

App& LinkFixture::startApp() {
  fx->simulate = true;
  if (recordFrames) fx->frames = frames->sink();
  fx->prepareNetwork = [this](wa::sim::Network& network) {
    // A network that already has phones is left as it is; adding them again would repeat their
    // numbers.
    if (!network.world().phones.empty()) return;
    for (std::size_t i = 0; i < accounts_.size(); ++i) {
      wa::sim::PhoneSpec desc;
      // Index 0 gives 8613800138000 and index 1 gives 8613800138002, which must match kPhone and
      // kPhoneTwo.
      desc.number = fmt::format("86138001380{:02}", i * 2);
      desc.pushName = fmt::format("运营号{}", i + 1);
      desc.account = accounts_[i].id;
      ASSERT_TRUE(network.addPhone(desc).has_value());
    }
  };
  App& app = fx->start();
  app.start();
  return app;
}

App& LinkFixture::restartApp() {
  App& app = fx->start();
  app.start();
  return app;
}

std::string LinkFixture::qrOf(std::string_view id) {
  Account& a = account(id);
  MutexLock g(a.mu);
  return a.wa.qr;
}

void LinkFixture::link(std::string_view id) {
  ASSERT_TRUE(waitState("qr", id));
  auto scanned = net().scanQr(id);
  ASSERT_TRUE(scanned.has_value()) << scanned.error().text;
  ASSERT_TRUE(waitState("connected", id));
}

std::optional<Duration> LinkFixture::advanceUntil(const std::function<bool()>& ready,
                                                  Duration limit, Duration step) {
  Duration spent{};
  for (;;) {
    fx->clock.settle();
    // Looking before the limit check gives the last step its chance: limit 3 s and step 1 s look
    // at 0, 1, 2 and 3 s.
    if (ready()) return spent;
    if (spent >= limit) return std::nullopt;
    fx->clock.advance(step);
    spent += step;
  }
}

void LinkFixture::waitTimer(std::string_view name) {
  ASSERT_TRUE(waitFor([&] { return fx->app().runtime.timers.pending(name) > 0; })) << name;
}

void LinkFixture::manage(const std::vector<std::int64_t>& groups, std::string_view id) {
  auto updated = account(id).updateSettings([&](const Settings& s) -> Result<Settings> {
    Settings next = s;
    next.managedGroups = groups;
    return next;
  });
  ASSERT_TRUE(updated.has_value());
}

}  // namespace bw::test
