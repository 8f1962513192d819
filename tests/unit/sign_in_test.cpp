// Password guessing against the real panel on 127.0.0.1: every loopback address
// draws from one shared budget, a browser that signed in before draws from its
// own through its device cookie, and an attempt the throttle refuses never
// learns whether the password was right.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "support/panel_fixture.hpp"
#include "web/device_cookies.hpp"
#include "web/sign_in_throttle.hpp"

namespace bw::web {
namespace {

using namespace std::chrono_literals;
using test::HttpReply;
using test::PanelFixture;

constexpr std::string_view kRight = R"({"password":"open sesame"})";
constexpr std::string_view kWrong = R"({"password":"guess"})";
constexpr std::string_view kThrottled = "{\"error\":\"登录尝试过于频繁，请 1 秒后再试\"}\n";

// The Set-Cookie field that sets `name`, "" when the reply sets none.
std::string cookieField(const HttpReply& reply, std::string_view name) {
  for (const auto& field : reply.headersNamed("Set-Cookie")) {
    if (field.starts_with(std::string(name) + "=")) return field;
  }
  return {};
}

// The value that field gives the cookie.
std::string cookieValue(const HttpReply& reply, std::string_view name) {
  std::string field = cookieField(reply, name);
  if (field.empty()) return {};
  return field.substr(name.size() + 1, field.find(';') - name.size() - 1);
}

// A device cookie as `cookies` would hand it to a browser now.
std::string deviceCookieOf(const DeviceCookies& cookies) {
  Response res;
  cookies.issue(res, std::nullopt);
  std::string field = res.headers.get("Set-Cookie");
  return field.substr(DeviceCookies::kName.size() + 1,
                      field.find(';') - DeviceCookies::kName.size() - 1);
}

// The device id a device cookie names.
std::string idOf(std::string_view cookie) {
  return std::string(cookie.substr(0, cookie.find('.')));
}

class SignIn : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(f.start()); }

  // One sign-in attempt from `from`, with the device cookie `device` when given.
  HttpReply attempt(const char* from, std::string_view body, const std::string& device = {}) {
    test::HeaderList headers{{"Content-Type", "application/json"}};
    if (!device.empty()) headers.emplace_back("Cookie", "device=" + device);
    return test::httpRequestFrom(from, f.port(), "POST", "/api/login", headers, body);
  }

  // Wrong guesses made together, one from each address, each answered after
  // its 800 ms wait.
  void guessWrong(const std::vector<const char*>& from, const std::string& device = {}) {
    std::vector<std::future<HttpReply>> replies;
    for (const char* address : from) {
      replies.push_back(
          std::async(std::launch::async, [=, this] { return attempt(address, kWrong, device); }));
    }
    ASSERT_TRUE(f.clock.waitForWait("wrong password", from.size()));
    f.clock.advance(800ms);
    for (auto& reply : replies) EXPECT_EQ(reply.get().status, 401);
  }

  // Signs in from 127.0.0.1 and returns the device cookie the browser got.
  std::string signInOnce() {
    HttpReply reply = attempt("127.0.0.1", kRight);
    EXPECT_EQ(reply.status, 200);
    return cookieValue(reply, DeviceCookies::kName);
  }

  PanelFixture f;
};

TEST(SignInBudget, LoopbackAddressesShareOneBudgetOthersAndDevicesHaveTheirOwn) {
  const std::string shared = SignInThrottle::budgetFor("127.0.0.1", std::nullopt);
  struct Case {
    const char* from;
    std::optional<std::string> device;
    std::string budget;
  };
  const Case cases[] = {
      {"127.0.0.1", std::nullopt, shared},
      {"127.45.6.7", std::nullopt, shared},
      {"::1", std::nullopt, shared},
      {"::ffff:127.0.0.9", std::nullopt, shared},
      {"192.168.1.20", std::nullopt, SignInThrottle::budgetFor("192.168.1.20", std::nullopt)},
      {"127.0.0.1", "dev-a", SignInThrottle::budgetFor("10.0.0.1", "dev-a")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SignInThrottle::budgetFor(c.from, c.device), c.budget) << c.from;
  }
  // Budgets that must never be one.
  const std::vector<std::string> distinct = {
      shared,
      SignInThrottle::budgetFor("192.168.1.20", std::nullopt),
      SignInThrottle::budgetFor("192.168.1.21", std::nullopt),
      SignInThrottle::budgetFor("127.0.0.1", "dev-a"),
      SignInThrottle::budgetFor("127.0.0.1", "dev-b"),
      // A device id spelt like an address or like the shared budget names neither.
      SignInThrottle::budgetFor("127.0.0.1", "192.168.1.20"),
      SignInThrottle::budgetFor("127.0.0.1", shared),
  };
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    for (std::size_t j = i + 1; j < distinct.size(); ++j) {
      EXPECT_NE(distinct[i], distinct[j]) << i << " " << j;
    }
  }
}

TEST_F(SignIn, RotatingLoopbackAddressesGetNoMoreThanTheSharedBudget) {
  guessWrong({"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"});
  // The right password from a new address is refused unseen: no session, and the
  // answer is the one a wrong guess gets.
  for (const char* from : {"127.0.0.7", "127.1.2.3", "127.255.255.254", "127.0.0.1"}) {
    HttpReply reply = attempt(from, kRight);
    EXPECT_EQ(reply.status, 429) << from;
    EXPECT_EQ(reply.header("Retry-After"), "1") << from;
    EXPECT_EQ(reply.body, kThrottled) << from;
    EXPECT_TRUE(reply.headersNamed("Set-Cookie").empty()) << from;
  }
  // The refused attempts counted nothing: once the wait is over, one comparison.
  // Its success gives the guessers no fresh tries: the next waits its turn.
  f.clock.advance(200ms);
  EXPECT_EQ(attempt("127.0.0.8", kRight).status, 200);
  EXPECT_EQ(attempt("127.0.0.9", kWrong).status, 429);
  f.clock.advance(1s);
  guessWrong({"127.0.0.9"});
}

TEST_F(SignIn, AValidDeviceCookieSignsInWhileTheSharedBudgetIsUsedUp) {
  const std::string device = signInOnce();
  ASSERT_FALSE(device.empty());
  guessWrong({"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"});

  const DeviceCookies sameKey(f.clock, std::string(PanelFixture::kDeviceKey));
  const DeviceCookies otherKey(f.clock, "another key of another program");
  ManualClock longAgo(f.clock.now() - DeviceCookies::kLifetime - 1s);
  const DeviceCookies expiring(longAgo, std::string(PanelFixture::kDeviceKey));
  std::string otherSignature = device;
  otherSignature.back() = otherSignature.back() == 'A' ? 'B' : 'A';
  const std::string id = idOf(device);
  const std::string laterExpiry =
      id + "." +
      std::to_string(unixMs(f.clock.now()) / 1000 + 10 * DeviceCookies::kLifetime.count()) +
      device.substr(device.rfind('.'));
  struct Case {
    const char* what;
    std::string cookie;
    int status;
  };
  const Case cases[] = {
      {"changed signature", otherSignature, 429},
      {"other device id", "x" + device, 429},
      {"later expiry", laterExpiry, 429},
      {"another key", deviceCookieOf(otherKey), 429},
      {"expired", deviceCookieOf(expiring), 429},
      {"no signature", id, 429},
      {"empty", "", 429},
      {"valid", device, 200},
      {"valid, new device", deviceCookieOf(sameKey), 200},
  };
  for (const auto& c : cases) {
    HttpReply reply = attempt("127.0.0.9", kRight, c.cookie);
    EXPECT_EQ(reply.status, c.status) << c.what;
    if (c.status != 200) {
      EXPECT_EQ(reply.body, kThrottled) << c.what;
      continue;
    }
    // The session cookie as ever; the device cookie renewed for the same device.
    const std::string sid = cookieField(reply, "sid");
    EXPECT_TRUE(sid.ends_with("; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict")) << sid;
    const std::string renewed = cookieField(reply, DeviceCookies::kName);
    EXPECT_TRUE(renewed.ends_with("; Path=/; Max-Age=31536000; HttpOnly; SameSite=Strict"))
        << renewed;
    EXPECT_EQ(idOf(cookieValue(reply, DeviceCookies::kName)), idOf(c.cookie)) << c.what;
  }
}

TEST_F(SignIn, ADeviceThatGuessesWrongIsThrottledOnItsOwnBudget) {
  const std::string device = signInOnce();
  ASSERT_FALSE(device.empty());
  guessWrong({"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1"}, device);
  HttpReply refused = attempt("127.0.0.1", kRight, device);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, kThrottled);
  // The shared budget was not drawn on.
  EXPECT_EQ(attempt("127.0.0.1", kRight).status, 200);
  f.clock.advance(1s);
  EXPECT_EQ(attempt("127.0.0.1", kRight, device).status, 200);
}

TEST_F(SignIn, TheStartLinkGivesADeviceCookieAndSignOutKeepsIt) {
  HttpReply link =
      test::httpRequest(f.port(), "GET", "/go?k=" + std::string(PanelFixture::kStartKey));
  EXPECT_EQ(link.status, 302);
  const std::string device = cookieValue(link, DeviceCookies::kName);
  ASSERT_FALSE(device.empty());
  HttpReply out =
      test::httpRequest(f.port(), "POST", "/api/logout",
                        {{"Content-Type", "application/json"},
                         {"Cookie", "sid=" + cookieValue(link, "sid") + "; device=" + device}});
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(cookieField(out, DeviceCookies::kName), "");
  guessWrong({"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"});
  EXPECT_EQ(attempt("127.0.0.1", kRight, device).status, 200);
}

}  // namespace
}  // namespace bw::web
