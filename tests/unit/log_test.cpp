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

}  // namespace
}  // namespace bw
