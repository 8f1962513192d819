/*
 * Takes the autostart switch from off to on and back while XDG_CONFIG_HOME points at a temporary
 * directory, so the entry is written there and not in the user's own configuration.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "desktop/autostart.hpp"
#include "desktop/process.hpp"
#include "support/sandbox.hpp"

namespace bw {
namespace {

TEST(Autostart, SwitchesAnXdgEntryOnAndOff) {
  test::TempDir home;
  setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
  EXPECT_FALSE(desktop::autostartEnabled());
  EXPECT_TRUE(desktop::autostartSet(false));  // already off: no error

  ASSERT_TRUE(desktop::autostartSet(true));
  EXPECT_TRUE(desktop::autostartEnabled());
  std::string entry = test::readText(home / "autostart" / "brasswick.desktop");
  auto program = desktop::programFile();
  ASSERT_TRUE(program);
  // The quotes keep a program path with spaces as one argument, and the newline in the pattern
  // requires --background to end the line.
  EXPECT_NE(entry.find("Exec=\"" + program->string() + "\" --background\n"), std::string::npos)
      << entry;

  ASSERT_TRUE(desktop::autostartSet(false));
  EXPECT_FALSE(desktop::autostartEnabled());
  EXPECT_FALSE(std::filesystem::exists(home / "autostart" / "brasswick.desktop"));
  unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace bw
