/*
 * Checks how WhatsApp identities are parsed, written back and classified. An accepted text has the
 * shape user.agent:device@server with agent and device optional, or is a bare known server name.
 * Parsing is strict, and what str() writes must parse to the same value again.
 */
#include "wa/jid.hpp"

#include <gtest/gtest.h>

namespace bw::wa {
namespace {

// One accepted text with its expected parts. The formatted column differs from the input where the
// input is not in standard form, as with an explicit ":0" device.
struct JidCase {
  const char* text;
  const char* user;
  int agent;
  int device;
  const char* server;
  const char* formatted;  // standard form written back
};

// Missing agent and device read as 0. When writing, a zero device is dropped unless there is an
// agent: "8613800138000:0" loses its suffix, while ".2" becomes ".2:0".
TEST(JidTest, ParsesAndWritesTheStandardForm) {
  const JidCase cases[] = {
      {"8613800138000@s.whatsapp.net", "8613800138000", 0, 0, "s.whatsapp.net",
       "8613800138000@s.whatsapp.net"},
      {"8613800138000:12@s.whatsapp.net", "8613800138000", 0, 12, "s.whatsapp.net",
       "8613800138000:12@s.whatsapp.net"},
      {"8613800138000.1:3@s.whatsapp.net", "8613800138000", 1, 3, "s.whatsapp.net",
       "8613800138000.1:3@s.whatsapp.net"},
      {"8613800138000.2@s.whatsapp.net", "8613800138000", 2, 0, "s.whatsapp.net",
       "8613800138000.2:0@s.whatsapp.net"},
      {"120363041234567890@g.us", "120363041234567890", 0, 0, "g.us", "120363041234567890@g.us"},
      {"8613800138000-1600000000@g.us", "8613800138000-1600000000", 0, 0, "g.us",
       "8613800138000-1600000000@g.us"},
      {"123456789012345@lid", "123456789012345", 0, 0, "lid", "123456789012345@lid"},
      {"123456789012345:7@lid", "123456789012345", 0, 7, "lid", "123456789012345:7@lid"},
      {"8613800138000:0@s.whatsapp.net", "8613800138000", 0, 0, "s.whatsapp.net",
       "8613800138000@s.whatsapp.net"},
      {"g.us", "", 0, 0, "g.us", "g.us"},
      {"status@broadcast", "status", 0, 0, "broadcast", "status@broadcast"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto jid = parseJid(c.text);
    // Stops the test here on failure, because the checks below dereference the result.
    ASSERT_TRUE(jid.has_value()) << jid.error().text;
    EXPECT_EQ(jid->user, c.user);
    EXPECT_EQ(jid->agent, c.agent);
    EXPECT_EQ(jid->device, c.device);
    EXPECT_EQ(jid->server, c.server);
    EXPECT_EQ(jid->str(), c.formatted);
    // Reparsing the written form catches a formatter that loses a part.
    EXPECT_EQ(parseJid(jid->str()).value(), *jid);
  }
}

// The refused texts cover missing parts, repeated separators, stray characters and numbers out of
// range. Server names are case-sensitive, and 256 is already too large for an agent.
TEST(JidTest, RefusesTextsThatAreNoIdentity) {
  const char* cases[] = {
      "",
      "8613800138000",                   // no server
      "somewhere",                       // no known server
      "@s.whatsapp.net",                 // no user
      "8613800138000@",                  // no server after @
      "a@b@g.us",                        // two @
      "86138 00138000@s.whatsapp.net",   // blank
      "8613800138000@S.WhatsApp.net",    // server in capitals
      "1.2.3@s.whatsapp.net",            // two dots
      "1:2:3@s.whatsapp.net",            // two colons
      "1.2:3:4@s.whatsapp.net",          // two colons after the agent
      "1.x@s.whatsapp.net",              // agent not a number
      "1.256@s.whatsapp.net",            // agent out of range
      "1:70000@s.whatsapp.net",          // device out of range
      "1:@s.whatsapp.net",               // empty device
      "1:-1@s.whatsapp.net",             // negative device
      ".1:2@s.whatsapp.net",             // empty user before the agent
      "8613800138000\n@s.whatsapp.net",  // control character
  };
  for (const char* text : cases) {
    EXPECT_FALSE(parseJid(text).has_value()) << text;
  }
}

TEST(JidTest, KnowsItsServerAndDropsTheDevice) {
  Jid device = parseJid("8613800138000.1:3@s.whatsapp.net").value();
  EXPECT_TRUE(device.isUser());
  EXPECT_FALSE(device.isGroup());
  // withoutDevice() clears the agent along with the device: ".1:3" is gone and only user and
  // server remain.
  EXPECT_EQ(device.withoutDevice(), makeJid("8613800138000", kUserServer));
  EXPECT_TRUE(makeJid("1", kLidServer).isLid());
  EXPECT_TRUE(makeJid("1", kGroupServer).isGroup());
  // A default Jid writes as an empty text, which parseJid() refuses, so the round trip holds for
  // parsed identities only.
  EXPECT_TRUE(Jid{}.empty());
  EXPECT_EQ(Jid{}.str(), "");
}

}  // namespace
}  // namespace bw::wa
