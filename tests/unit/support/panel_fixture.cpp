/*
 * Serves a panel over loopback HTTP from a background thread, with accounts that are only distinct
 * addresses. The panel's callbacks look up those addresses and copy the status list when asked.
 * start() installs the handlers, binds and then launches the thread; signIn() needs the port that
 * start() stored.
 */
#include "support/panel_fixture.hpp"

namespace bw::test {

PanelFixture::PanelFixture(ServerLimits limits)
    : accounts{{"one", reinterpret_cast<Account*>(&slots_[0])},
               {"two", reinterpret_cast<Account*>(&slots_[1])},
               {"three", reinterpret_cast<Account*>(&slots_[2])}},
      panel(clock, log, hub,
            web::PanelConfig{
                .credentials = {std::string(kPassword), std::string(kToken), std::string(kStartKey),
                                std::string(kDeviceKey)},
                .findAccount = [this](std::string_view id) -> Account* {
                  auto it = accounts.find(id);
                  return it == accounts.end() ? nullptr : it->second;
                },
                .statusSnapshot =
                    [this] {
                      // Copied before the hook runs, so statuses the hook changes are not in this
                      // snapshot.
                      std::vector<std::string> taken = statuses;
                      if (onSnapshot) onSnapshot();
                      return taken;
                    },
                .host = "127.0.0.1",
            }),
      server(limits) {}

PanelFixture::~PanelFixture() {
  // serve() occupies the thread, so the server is stopped first; joining before that would wait on
  // a running server.
  server.stop();
  if (serving_.joinable()) serving_.join();
}

bool PanelFixture::start() {
  server.setHandler(panel.handler(), panel.admission());
  // Port 0 lets the system pick a free port, which bind() hands back.
  auto bound = server.bind("127.0.0.1", 0);
  if (!bound) return false;
  port_ = *bound;
  serving_ = std::thread([this] { (void)server.serve(); });
  return true;
}

std::string PanelFixture::signIn() {
  auto reply = httpRequest(port_, "POST", "/api/login", {{"Content-Type", "application/json"}},
                           R"({"password":"open sesame"})");
  std::string cookie = reply.header("Set-Cookie");
  if (!cookie.starts_with("sid=")) return {};
  // "sid=abc; Path=/" has its semicolon at 7, so 7 - 4 = 3 characters give "abc".
  return cookie.substr(4, cookie.find(';') - 4);
}

std::string PanelFixture::accountName(const Account* account) const {
  for (const auto& [name, ptr] : accounts) {
    if (ptr == account) return name;
  }
  return "?";
}

}  // namespace bw::test
