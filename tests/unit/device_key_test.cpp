// The key of the device cookies, kept in the data folder: private to the user,
// the same after a restart, a new one (said in the log) when the stored one is
// not a key, and one for the running program when it cannot be stored.
#include "app/device_key.hpp"

#include <gtest/gtest.h>

#include "support/manual_clock.hpp"
#include "support/sandbox.hpp"

namespace bw {
namespace {

namespace fs = std::filesystem;

class DeviceKey : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path file = dir / "device.key";
  ManualClock clock{SysTime{}};
  test::LogCapture logs;
  Log log{clock, logs.sink()};
};

TEST_F(DeviceKey, IsKeptPrivateAndOutlivesARestart) {
  const std::string key = loadDeviceKey(dir.path(), log);
  EXPECT_GE(key.size(), 43u);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(loadDeviceKey(dir.path(), log), key);
  // Another data folder, another key.
  fs::create_directories(dir / "other");
  EXPECT_NE(loadDeviceKey(dir / "other", log), key);
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(DeviceKey, AStoredTextThatIsNoKeyIsReplacedAndSaid) {
  const std::string first = loadDeviceKey(dir.path(), log);
  for (const char* damage : {"short", ""}) {
    test::writeText(file, damage);
    const std::string replaced = loadDeviceKey(dir.path(), log);
    EXPECT_NE(replaced, first) << damage;
    EXPECT_NE(replaced, damage);
    EXPECT_TRUE(logs.contains("device.key 内容无效，已换用新的设备密钥")) << damage;
    EXPECT_EQ(loadDeviceKey(dir.path(), log), replaced) << damage;
  }
}

TEST_F(DeviceKey, AKeyThatCannotBeStoredStillServesTheRunningProgram) {
  const fs::path missing = dir / "no such folder";
  const std::string key = loadDeviceKey(missing, log);
  EXPECT_GE(key.size(), 43u);
  EXPECT_TRUE(logs.contains("设备密钥无法保存")) << logs.lines().size();
  EXPECT_NE(loadDeviceKey(missing, log), key);
}

}  // namespace
}  // namespace bw
