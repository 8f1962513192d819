#include "core/log.hpp"

#include <gtest/gtest.h>

#include "support/manual_clock.hpp"
#include "support/sandbox.hpp"

namespace bw {
namespace {

using namespace std::chrono;

TEST(Log, LinesCarryTimeTagAndMessage) {
  test::TzGuard tz{"UTC0"};
  ManualClock clock(sys_days(year(2026) / 3 / 7) + 14h + 5min + 9s);
  test::LogCapture captured;
  Log log(clock, captured.sink());
  log.say("Shop", "[{}] 已撤回 {} 条", 123, 2);
  log.say("", "程序级消息");
  EXPECT_EQ(captured.lines(), (std::vector<std::string>{"14:05:09 [Shop] [123] 已撤回 2 条\n",
                                                        "14:05:09 程序级消息\n"}));
}

TEST(Log, BufferedLinesAreWrittenTogetherWhenFlushed) {
  test::TzGuard tz{"UTC0"};
  ManualClock clock(sys_days(year(2026) / 3 / 7));
  test::LogCapture captured;
  Log log(clock, captured.sink());
  int asked = 0;
  log.say("", "before");
  log.bufferWith([&] { ++asked; });
  log.say("", "a");
  log.say("", "b");
  // Only the first line into an empty buffer asks for a flush.
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(captured.lines().size(), 1u);
  log.flush();
  log.say("", "c");
  EXPECT_EQ(asked, 2);
  // Ending the buffering writes what waits, and later lines go out at once.
  log.bufferWith({});
  log.say("", "d");
  auto lines = captured.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "00:00:00 a\n00:00:00 b\n");
  EXPECT_EQ(lines[2], "00:00:00 c\n");
  EXPECT_EQ(lines[3], "00:00:00 d\n");
}

TEST(Log, AFullBufferIsWrittenAtOnce) {
  ManualClock clock(sys_days(year(2026) / 3 / 7));
  test::LogCapture captured;
  {
    Log log(clock, captured.sink());
    log.bufferWith([] {});
    const std::string message(1000, 'x');
    while (captured.lines().empty()) log.say("", "{}", message);
    EXPECT_GE(captured.lines().front().size(), Log::kBufferLimit);
    log.say("", "last");
  }
  // What waits is written when the log goes.
  EXPECT_TRUE(captured.lines().back().ends_with("last\n"));
}

}  // namespace
}  // namespace bw
