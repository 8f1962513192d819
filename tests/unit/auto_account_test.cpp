#include "automation/auto_account.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "support/app_fixture.hpp"

namespace bw::test {
namespace {

// With the effects queue full, messages are dropped (and logged once a minute
// with their number), while a deletion or removal runs at once on the caller's
// thread.
TEST(RunEffect, AFullQueueDropsMessagesButNeverDeletionsOrRemovals) {
  AppFixture fx;
  fx.start();
  Account& account = fx.account("one");
  AutoAccount automated(account, /*effectCapacity=*/1);

  std::latch release(1);
  std::atomic<bool> busy = false;
  runEffect(automated, WhenFull::Drop, [&] {
    busy = true;
    release.wait();
  });
  ASSERT_TRUE(waitFor([&] { return busy.load(); }));
  std::atomic<int> queued = 0;
  runEffect(automated, WhenFull::Drop, [&] { ++queued; });  // fills the queue

  std::thread::id ranOn;
  runEffect(automated, WhenFull::RunHere, [&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, std::this_thread::get_id());

  bool dropped = true;
  for (int i = 0; i < 2; ++i) runEffect(automated, WhenFull::Drop, [&] { dropped = false; });
  EXPECT_FALSE(fx.logs.contains("自动处理排队已满"));

  release.count_down();
  EXPECT_TRUE(waitFor([&] { return queued == 1; }));
  EXPECT_TRUE(dropped);
  EXPECT_EQ(automated.effectsAsked, 5u);
  EXPECT_EQ(automated.effectDrops.total(), 2u);
  fx.clock.advance(std::chrono::minutes(1));
  EXPECT_TRUE(waitFor([&] { return fx.logs.contains("自动处理排队已满，一分钟内丢弃了 2 项"); }));
  fx.app().runtime.stop();  // no job of `effects` runs once it is gone
}

}  // namespace
}  // namespace bw::test
