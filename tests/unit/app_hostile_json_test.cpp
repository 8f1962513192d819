// Hostile JSON bodies over the panel's real HTTP: nesting deep enough to overflow
// the stack, numbers beyond the double range, junk after a NUL byte, and a body
// of very many keys on the public sign-in route. Each gets an ordinary answer and the panel serves
// on.
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/app_fixture.hpp"

namespace bw::test {
namespace {

std::string manyKeys(int keys) {
  std::string body = "{";
  for (int i = 0; i < keys; ++i) body += fmt::format("\"{}\":0,", i);
  body += R"("password":"pw"})";
  return body;
}

TEST(HostileJson, GetsAnOrdinaryAnswer) {
  struct Case {
    const char* name;
    std::string_view method, path;
    std::string body;
    int status;
    std::string_view error;
  } cases[] = {
      {"deep nesting in a settings change", "PUT", "/api/a/one/settings",
       R"({"managedGroups":)" + std::string(100'000, '['), 400, "JSON 格式错误"},
      {"deep nesting in a restored backup", "POST", "/api/restore",
       R"({"version":1,"accounts":{"one":)" + std::string(100'000, '[') +
           std::string(100'000, ']') + "}}",
       400, "不是有效的备份文件"},
      {"number overflow in a settings change", "PUT", "/api/a/one/settings",
       R"({"managedGroups":[1e400]})", 400, "JSON 格式错误"},
      {"negative overflow in a blacklist entry", "POST", "/api/blacklist",
       R"({"qq":-1e400,"reason":"x"})", 400, "JSON 格式错误"},
      {"number overflow in a restored backup", "POST", "/api/restore",
       R"({"version":1e400,"accounts":{}})", 400, "不是有效的备份文件"},
      {"junk after a NUL byte in a settings change", "PUT", "/api/a/one/settings",
       std::string("{\"managedGroups\":[1]}\0garbage", 29), 400, "JSON 格式错误"},
      {"a hundred thousand keys at sign-in", "POST", "/api/login", manyKeys(100'000), 200, ""},
  };
  AppFixture fx(std::vector<AccountDef>{{"one", "店铺"}});
  fx.start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = fx.call(c.method, c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (!c.error.empty()) {
      EXPECT_NE(reply.body.find(c.error), std::string::npos) << reply.body;
    }
    EXPECT_EQ(fx.call("GET", "/api/accounts").status, 200);
  }
}

}  // namespace
}  // namespace bw::test
