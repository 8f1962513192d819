/*
 * Extends the scene with a second managed group and a ping rule, so tests can tell when the
 * account has caught up. configure() rewrites the settings and puts the ping rule back in front;
 * sync() depends on that rule, posting a ping and moving virtual time until one more pong is in
 * the network log. said() and waitSaid() read the same log without the pongs.
 */
#include "support/automation_fixture.hpp"

#include <gtest/gtest.h>

#include "connection/directory.hpp"
#include "settings/normalize.hpp"

namespace bw::test {

using namespace std::chrono_literals;

void AutomationFixture::SetUp() {
  SceneFixture::SetUp();
  wa::sim::GroupSpec desc;
  desc.subject = "二群";
  desc.creator = kOwner;
  desc.members = {{std::string(kPhone), true, false}, {kMember, false, false}};
  other = net().createGroup(desc).value();
  otherGid = groupNumber(wa::makeJid(other, wa::kGroupServer));
  manage({gid, otherGid});
  // An empty change still installs the ping rule, and the groups just managed are kept because
  // configure() starts from the current settings.
  configure([](Settings&) {});
}

void AutomationFixture::configure(const std::function<void(Settings&)>& change) {
  auto updated = account().updateSettings([&](const Settings& current) -> Result<Settings> {
    Settings s = current;
    // The old ping rule is taken out before `change` runs and a new one goes in after it, so there
    // is one copy in front even when a test replaces the whole rule list.
    std::erase_if(s.rules, [](const Rule& r) { return r.id == "ping"; });
    // Set before `change`, so a test can choose its own cooldown, which lasts until the next
    // configure().
    s.autoReplyCooldown = 0;
    change(s);
    s.rules.insert(s.rules.begin(), Rule{.id = "ping",
                                         .enabled = true,
                                         .type = "reply",
                                         .match = "exact",
                                         .keyword = "ping",
                                         .reply = "pong"});
    if (auto ok = normalizeSettings(s, false, fx->clock.now()); !ok) {
      return std::unexpected(ok.error());
    }
    return s;
  });
  ASSERT_TRUE(updated.has_value()) << updated.error().text;
}

std::string AutomationFixture::post(std::string_view from, std::string_view text, std::string kind,
                                    std::string chatId) {
  wa::sim::Post p;
  p.chat = chatId.empty() ? group : chatId;
  p.from = std::string(from);
  p.kind = std::move(kind);
  p.text = std::string(text);
  auto id = net().post(p);
  EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().text);
  return id.value_or("");
}

void AutomationFixture::sync() {
  post(kOwner, "ping");
  // The log keeps earlier pongs, so the running total is compared: the third sync() waits for
  // three.
  ++pongs;
  auto pongCount = [&] {
    std::size_t n = 0;
    for (const auto& e : netLog("message")) n += e.text == "pong";
    return n;
  };
  ASSERT_TRUE(advanceUntil([&] { return pongCount() >= pongs; }, 10min)) << "no pong";
}

std::vector<std::string> AutomationFixture::said(const std::string& chatId) const {
  // The log names chats with their server part, while callers pass the bare group id.
  std::string wanted = (chatId.empty() ? group : chatId) + "@g.us";
  std::vector<std::string> out;
  for (const auto& e : netLog("message")) {
    if (e.chat == wanted && e.text != "pong") out.push_back(e.text.empty() ? e.caption : e.text);
  }
  return out;
}

bool AutomationFixture::waitSaid(std::size_t n, const std::string& chatId) {
  return advanceUntil([&] { return said(chatId).size() >= n; }, 10min).has_value();
}

}  // namespace bw::test
