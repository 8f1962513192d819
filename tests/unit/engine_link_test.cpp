// The engine link over real pipes with an engine that floods its output and
// reads nothing (a shell script in the engine's place), while the program
// answers each of its store requests with a mebibyte: both pipes fill. The
// watchdog must still kill the engine and start it again, and shutting down
// must end although a write waits.
#include "wa/engine/engine_link.hpp"

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/engine_start.hpp"
#include "support/manual_clock.hpp"
#include "support/sandbox.hpp"
#include "wa/errors.hpp"

namespace bw::wa::engine {
namespace {

using namespace std::chrono_literals;

// Greets, then asks for keys without end.
constexpr const char* kFloodingEngine =
    R"(printf '%s\n' '{"type":"hello","protocol":1,"baileys":"7.0.0","waVersion":[2,3000,1]}'
while :; do printf '%s\n' '{"type":"ask","id":1,"account":"a1","op":"keys.get"}'; done)";

// Answers that fill the engine's input pipe and then the link's queue.
constexpr std::size_t kAnswerBytes = 1 << 20;

class FloodingEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    link_.attach("a1", EnginePeer{
                           .onEvent = {},
                           .onAsk = [](const Json&) -> Result<Json> {
                             return Json{{"keys", std::string(kAnswerBytes, 'k')}};
                           },
                           .onLost = {},
                           .onBack = [this] { ++backs_; },
                       });
  }

  // The engine floods again after a restart, so shutting down may wait for
  // the writer until its limit.
  void TearDown() override {
    std::atomic<bool> ended = false;
    std::thread closer([&] {
      link_.shutdown();
      ended = true;
    });
    while (!ended) {
      if (clock_.waitForWait("engine shutdown", 1, 100ms)) clock_.advance(1s);
    }
    closer.join();
  }

  // Starts the engine with a call that waits for an answer, which never
  // comes, until the program's answers have filled the pipe and the queue:
  // then the watchdog pings the engine.
  std::thread startFlooding(Result<Json>& answer, Duration limit) {
    std::thread caller([this, &answer, limit] {
      answer = link_.call("a1", "groups", Json::object(), deadline(limit));
    });
    EXPECT_TRUE(clock_.waitForWait("engine call"));
    EXPECT_TRUE(clock_.waitForWait("engine ping"));
    return caller;
  }

  Deadline deadline(Duration d) const { return Deadline(clock_, d); }

  ManualClock clock_{fromUnixMs(1700000000000)};
  test::LogCapture logs_;
  Log log_{clock_, logs_.sink()};
  std::atomic<int> starts_ = 0;
  std::atomic<int> backs_ = 0;
  EngineLink link_{clock_, log_, EngineCommand{"sh", {"-c", kFloodingEngine}, {}},
                   [this, start = engineStarter()](const EngineCommand& command) {
                     ++starts_;
                     return start(command);
                   }};
};

TEST_F(FloodingEngineTest, IsKilledByTheWatchdogAndStartedAgainWhileAWriteWaits) {
  Result<Json> answer;
  std::thread caller = startFlooding(answer, 5s);
  // A full queue refuses a request at once.
  auto refused = link_.call("a1", "groups", Json::object(), deadline(5s));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(errorCode(refused.error()), ErrorCode::Closed);
  EXPECT_EQ(
      refused.error().text,
      "WhatsApp 组件无法接收请求：32 MiB wait to be written: the engine does not read its input");

  clock_.advance(10s);
  caller.join();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(errorCode(answer.error()), ErrorCode::TimedOut);
  EXPECT_TRUE(logs_.contains("WhatsApp 组件没有响应，正在重启"));
  ASSERT_TRUE(clock_.waitForWait("engine restart"));
  clock_.advance(1s);
  EXPECT_TRUE(test::waitFor([&] { return backs_ == 1; }));
  EXPECT_EQ(starts_, 2);
}

TEST_F(FloodingEngineTest, ShutdownEndsWithinItsLimitWhileAWriteWaits) {
  Result<Json> answer;
  std::thread caller = startFlooding(answer, 30s);
  std::thread closer([&] { link_.shutdown(); });
  // The queued lines had their chance; then the engine is killed, which ends
  // the write and every thread of the link.
  ASSERT_TRUE(clock_.waitForWait("engine shutdown"));
  clock_.advance(1s);
  closer.join();
  caller.join();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().text, "WhatsApp 组件已关闭");
}

}  // namespace
}  // namespace bw::wa::engine
