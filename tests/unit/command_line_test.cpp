/*
 * Checks how the program's arguments become start-up switches and how the address of the panel is
 * built from host, port and key, each through a table of cases run in one loop.
 */
#include "app/command_line.hpp"

#include <gtest/gtest.h>

#include "app/startup.hpp"

namespace bw {
namespace {

TEST(CommandLine, ReadsSwitchesAndIgnoresTheRest) {
  struct Case {
    std::vector<std::string_view> args;
    bool background, restarted;
    std::string_view key;
    // Defaulted so that a row can leave it out; only the two rows with a double dash set it, since
    // -simulate and /simulate are ignored while the background switch takes -, -- and /.
    bool simulate = false;
  } cases[] = {
      {{}, false, false, ""},
      {{"/BACKGROUND"}, true, false, ""},
      {{"--Background"}, true, false, ""},
      {{"-background", "/restarted"}, true, true, ""},
      {{"/RESTARTED", "/key=abc"}, false, true, "abc"},
      {{"/KEY=abc"}, false, false, ""},  // the key switch is case-sensitive
      {{"/key=first", "/key=second"}, false, false, "second"},
      {{"/key=kept", "/key="}, false, false, "kept"},
      {{"--verbose", "x"}, false, false, ""},
      {{"--simulate"}, false, false, "", true},
      {{"--SIMULATE", "--background"}, true, false, "", true},
      {{"-simulate", "/simulate"}, false, false, ""},
  };
  for (const auto& c : cases) {
    auto cl = parseCommandLine(c.args);
    EXPECT_EQ(cl.background, c.background);
    EXPECT_EQ(cl.restarted, c.restarted);
    EXPECT_EQ(cl.startKey, c.key);
    EXPECT_EQ(cl.simulate, c.simulate);
  }
}

TEST(PanelURL, ShowsAReachableHost) {
  const std::string key(24, 'k');
  struct Case {
    std::string host;
    int port;
    std::string want;
  } cases[] = {
      {"0.0.0.0", 18188, "http://127.0.0.1:18188/go?k=" + key},
      {"::", 18188, "http://127.0.0.1:18188/go?k=" + key},
      {"::1", 9000, "http://[::1]:9000/go?k=" + key},
      {"192.168.1.5", 80, "http://192.168.1.5:80/go?k=" + key},
  };
  for (const auto& c : cases) EXPECT_EQ(panelURL(c.host, c.port, key), c.want);
}

}  // namespace
}  // namespace bw
