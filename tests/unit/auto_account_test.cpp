#include "automation/auto_account.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "support/app_fixture.hpp"

namespace bw::test {
namespace {

// With the effects queue full, messages are dropped with a log line, while a
// deletion or removal runs at once on the caller's thread.
TEST(RunEffect, AFullQueueDropsMessagesButNeverDeletionsOrRemovals) {
  AppFixture fx;
  fx.start();
  Account& account = fx.account("one");
  AutoAccount auto_(account, /*effectCapacity=*/1);

  std::latch release(1);
  std::atomic<bool> busy = false;
  runEffect(auto_, 1, "占住", WhenFull::Drop, [&] {
    busy = true;
    release.wait();
  });
  ASSERT_TRUE(waitFor([&] { return busy.load(); }));
  std::atomic<int> queued = 0;
  runEffect(auto_, 1, "排队", WhenFull::Drop, [&] { ++queued; });  // fills the queue

  std::thread::id ranOn;
  runEffect(auto_, 1, "移出", WhenFull::RunHere, [&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, std::this_thread::get_id());

  bool dropped = true;
  runEffect(auto_, 1, "自动回复", WhenFull::Drop, [&] { dropped = false; });
  EXPECT_TRUE(fx.logs.contains("[1] 自动处理排队已满，已丢弃：自动回复"));

  release.count_down();
  EXPECT_TRUE(waitFor([&] { return queued == 1; }));
  EXPECT_TRUE(dropped);
  EXPECT_EQ(auto_.effectsAsked, 4u);
  fx.app().runtime.stop();  // no job of `effects` runs once it is gone
}

}  // namespace
}  // namespace bw::test
