/*
 * Checks how listenPanel picks the port for the panel and what it leaves behind in the
 * configuration. A free configured port is used as it is; a taken one is replaced by a free port,
 * which is then stored. In restarted mode it first waits for the old process to let go of the
 * port. Real sockets are used but time is manual, so the waiting tests run listenPanel on a second
 * thread and advance the clock once it waits.
 */
#include "app/startup.hpp"

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "support/manual_clock.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"

namespace bw {
namespace {

using namespace std::chrono_literals;
using test::PortHolder;
using test::TempDir;

// Keeps each test inside its temporary directory, key file included, and discards log output. The
// restarted flag decides whether a taken port is waited for.
AppOptions optionsFor(const TempDir& dir, int port, bool restarted) {
  AppOptions o;
  o.root = dir.path();
  o.config.panel.host = "127.0.0.1";
  o.config.panel.port = port;
  o.config.panel.password = "pw";
  o.restarted = restarted;
  o.logSink = [](std::string_view) {};
  o.secretKeyFile = dir / "secret.key";
  return o;
}

TEST(ListenPanel, UsesTheConfiguredPortWhenFree) {
  TempDir dir;
  int port = test::freePort();
  ManualClock clock(SysTime{});
  App app(clock, optionsFor(dir, port, false));
  PanelServer server;
  auto got = listenPanel(app, server);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, port);
  // Nothing changed, so no configuration file is written.
  EXPECT_FALSE(std::filesystem::exists(dir / "config.json"));
}

TEST(ListenPanel, FallsBackToAFreePortAndStoresIt) {
  TempDir dir;
  PortHolder taken;
  ManualClock clock(SysTime{});
  App app(clock, optionsFor(dir, taken.port(), false));
  PanelServer server;
  auto got = listenPanel(app, server);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_NE(*got, taken.port());
  EXPECT_EQ(app.config.panel.port, *got);
  auto stored = parseJson(test::readText(dir / "config.json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["panel"]["port"], *got);
  EXPECT_EQ(clock.now(), SysTime{});  // no waiting outside restarted mode
}

TEST(ListenPanel, RestartedWaitsForThePortToBeReleased) {
  TempDir dir;
  PortHolder taken;
  const int port = taken.port();
  ManualClock clock(SysTime{});
  App app(clock, optionsFor(dir, port, true));
  PanelServer server;
  Result<int> got = fail("not yet");
  std::thread starter([&] { got = listenPanel(app, server); });
  ASSERT_TRUE(clock.waitForWait("panel port"));
  // Eleven steps make 2.75 s with the port still held; the step after the release reaches 3 s,
  // where a retry gets it.
  for (int i = 0; i < 11; ++i) clock.advance(250ms);  // the old process lets go after ~3 s
  taken.release();
  clock.advance(250ms);
  starter.join();
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, port);
  EXPECT_EQ(clock.now(), SysTime{} + 3s);
  EXPECT_FALSE(std::filesystem::exists(dir / "config.json"));
}

TEST(ListenPanel, RestartedGivesUpAfterFortyRetries) {
  TempDir dir;
  PortHolder taken;
  ManualClock clock(SysTime{});
  App app(clock, optionsFor(dir, taken.port(), true));
  PanelServer server;
  Result<int> got = fail("not yet");
  std::thread starter([&] { got = listenPanel(app, server); });
  ASSERT_TRUE(clock.waitForWait("panel port"));
  // Uses up all the retries at once; after that the fallback to a free port applies here too.
  clock.advance(20s);
  starter.join();
  ASSERT_TRUE(got);
  EXPECT_NE(*got, taken.port());
  EXPECT_EQ(clock.now(), SysTime{} + 20s);
  EXPECT_EQ(app.config.panel.port, *got);
}

TEST(ListenPanel, FailsWithTheOperatorMessageWhenNothingCanBeHad) {
  TempDir dir;
  ManualClock clock(SysTime{});
  auto options = optionsFor(dir, 18188, false);
  options.config.panel.host = "203.0.113.7";  // not an address of this machine
  App app(clock, std::move(options));
  PanelServer server;
  auto got = listenPanel(app, server);
  ASSERT_FALSE(got);
  // Port 0 in the message shows that the fallback was tried as well: it changes only the port, so
  // an unusable host defeats both attempts.
  EXPECT_TRUE(got.error().text.starts_with("面板启动失败：listen tcp 203.0.113.7:0: "))
      << got.error().text;
}

}  // namespace
}  // namespace bw
