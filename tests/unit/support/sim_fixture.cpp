/*
 * Builds a simulated network on a temporary folder and brings accounts on it to a connected state.
 * Each client's handler copies its events into an EventRecorder, where tests wait for them with
 * next(). linked() builds on open() and needs its order: QR channel, connect, scan, then the wait
 * for Connected.
 */
#include "support/sim_fixture.hpp"

#include <fmt/format.h>

namespace bw::test {

namespace {

// Indexed by the variant's index, so the order must follow the alternatives of wa::Event. The
// assertion below compares only the counts; two swapped names would pass it.
constexpr const char* kEventNames[] = {
    "Connected",    "Disconnected",     "LoggedOut",      "TemporaryBan", "ConnectFailure",
    "ConnectError", "StreamReplaced",   "ClientOutdated", "PairSuccess",  "PushNameChanged",
    "JoinedGroup",  "GroupInfoChanged", "IncomingMessage"};
static_assert(std::size(kEventNames) == std::variant_size_v<wa::Event>);

// 2024-05-01 08:00:00 UTC
constexpr std::int64_t kStartSeconds = 1714550400;

}  // namespace

std::string eventName(const wa::Event& event) { return kEventNames[event.index()]; }

void EventRecorder::add(const wa::Event& event) {
  MutexLock g(mu_);
  events_.push_back(event);
}

std::vector<std::string> EventRecorder::names() const {
  MutexLock g(mu_);
  std::vector<std::string> out;
  for (const auto& e : events_) out.push_back(eventName(e));
  return out;
}

std::string EventRecorder::summary() const {
  std::string out;
  // Takes no lock here, because names() locks mu_ itself and returns a copy.
  for (const auto& n : names()) out += (out.empty() ? "" : ", ") + n;
  return "[" + out + "]";
}

std::size_t EventRecorder::size() const {
  MutexLock g(mu_);
  return events_.size();
}

// Members are built in the order the header declares them, so dir, clock and log are ready before
// net uses them. The probe counts a missing network as idle, which covers the gap in restart().
SimFixture::SimFixture()
    : clock(SysTime(std::chrono::seconds(kStartSeconds))),
      log(clock, logs.sink()),
      net(std::make_unique<wa::sim::Network>(clock, log, dir.path())),
      idleProbe(clock.addIdleProbe([this] { return !net || net->idle(); })) {}

SimAccount SimFixture::open(const std::string& id) {
  SimAccount a;
  a.id = id;
  a.events = std::make_shared<EventRecorder>();
  auto store = net->openStore(id);
  EXPECT_TRUE(store.has_value()) << store.error().text;
  a.store = *store;
  // The handler keeps the recorder alive as long as the client lives.
  auto client = net->newClient(a.store, [rec = a.events](const wa::Event& e) { rec->add(e); }, {});
  EXPECT_TRUE(client.has_value());
  a.client = *client;
  return a;
}

SimAccount SimFixture::linked(const std::string& id, const std::string& number) {
  SimAccount a = open(id);
  auto qr = a.client->qrChannel();
  EXPECT_TRUE(qr.has_value());
  EXPECT_TRUE(a.client->connect().has_value());
  auto scanned = net->scanQr(id, number);
  EXPECT_TRUE(scanned.has_value()) << scanned.error().text;
  // Moves the recorder's cursor past Connected, so a later next() sees only what follows the link.
  a.events->next<wa::Connected>();
  return a;
}

void SimFixture::phone(const std::string& number, const std::string& pushName, bool hidden,
                       const std::string& account) {
  wa::sim::PhoneSpec desc;
  desc.number = number;
  // Without a push name, the last three digits make one: 8613700000001 becomes "P001". The number
  // needs at least three characters, or substr throws.
  desc.pushName =
      pushName.empty() ? fmt::format("P{}", number.substr(number.size() - 3)) : pushName;
  desc.hidden = hidden;
  desc.account = account;
  auto r = net->addPhone(desc);
  ASSERT_TRUE(r.has_value()) << r.error().text;
}

void SimFixture::restart() {
  // Destroyed first, so that two networks never work on the same folder at once.
  net.reset();
  net = std::make_unique<wa::sim::Network>(clock, log, dir.path());
}

}  // namespace bw::test
