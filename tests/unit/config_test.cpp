#include "config/config.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "support/sandbox.hpp"

namespace bw {
namespace {

using test::readText;
using test::TempDir;
using test::writeText;

// Ids run from a0 to a(count-1), so a count of 2 gives {"id":"a0"},{"id":"a1"}. The blank entry
// brings its own leading comma, so withEmpty needs a count of at least 1 for the JSON to be valid.
std::string accountsJson(int count, bool withEmpty) {
  std::string list;
  for (int i = 0; i < count; ++i) list += fmt::format("{}{{\"id\":\"a{}\"}}", i ? "," : "", i);
  if (withEmpty) list += ",{\"id\":\"\",\"name\":\"x\"}";
  return "{\"accounts\":[" + list + "],\"panel\":{\"password\":\"pw\"}}";
}

TEST(LoadConfig, CreatesTheFileWhenMissing) {
  TempDir dir;
  auto config = loadConfig(dir.path());
  ASSERT_TRUE(config) << config.error().text;
  EXPECT_EQ(config->panel.host, "127.0.0.1");
  EXPECT_EQ(config->panel.port, 18188);
  EXPECT_EQ(config->panel.password.size(), 12u);
  EXPECT_TRUE(config->accounts.empty());
  auto written = parseJson(readText(dir / "config.json"));
  ASSERT_TRUE(written);
  // The new file and the returned config differ on purpose: the file has a null account list, an
  // empty host and port 0, while the caller gets the usable defaults. Only the generated password
  // must be the same in both.
  EXPECT_TRUE((*written)["accounts"].is_null());
  EXPECT_EQ((*written)["panel"]["host"], "");
  EXPECT_EQ((*written)["panel"]["port"], 0);
  EXPECT_EQ((*written)["panel"]["password"], config->panel.password);
  EXPECT_FALSE((*written)["panel"].contains("apiToken"));
}

TEST(LoadConfig, ReadsAFileWithByteOrderMarkAndAnyKeyCase) {
  TempDir dir;
  writeText(dir / "config.json",
            "\xEF\xBB\xBF{\"Accounts\":[{\"ID\":\"Work\",\"url\":\"ws://x\",\"accessToken\":\"t\"},"
            "{\"id\":\"work\",\"name\":\" 店铺 \"}],"
            "\"PANEL\":{\"Host\":\"0.0.0.0\",\"port\":9000,\"password\":\"secret\",\"apitoken\":"
            "\"tok\"}}");
  auto config = loadConfig(dir.path());
  ASSERT_TRUE(config) << config.error().text;
  // Both accounts stay because ids are compared with case, so Work and work are no duplicates,
  // although the JSON keys are matched without it.
  ASSERT_EQ(config->accounts.size(), 2u);
  EXPECT_EQ(config->accounts[0].id, "Work");
  EXPECT_EQ(config->accounts[1].name, " 店铺 ");  // names are taken as they are
  EXPECT_EQ(config->panel.host, "0.0.0.0");
  EXPECT_EQ(config->panel.port, 9000);
  EXPECT_EQ(config->panel.apiToken, "tok");
}

TEST(LoadConfig, FillsInAMissingPasswordAndWritesTheDefaultsBack) {
  TempDir dir;
  writeText(dir / "config.json", R"({"accounts":[],"panel":{"password":""}})");
  auto config = loadConfig(dir.path());
  ASSERT_TRUE(config);
  EXPECT_EQ(config->panel.password.size(), 12u);
  auto written = parseJson(readText(dir / "config.json"));
  // Unlike a newly created file, an existing one that lacks a password is written back with the
  // real default host and port.
  EXPECT_EQ((*written)["panel"]["host"], "127.0.0.1");
  EXPECT_EQ((*written)["panel"]["port"], 18188);
  EXPECT_EQ((*written)["panel"]["password"], config->panel.password);
}

TEST(LoadConfig, DropsAccountsWithoutId) {
  TempDir dir;
  // Ten is the limit, so this passes only if the entry with the blank id is dropped before the
  // accounts are counted.
  writeText(dir / "config.json", accountsJson(10, true));
  auto config = loadConfig(dir.path());
  ASSERT_TRUE(config) << config.error().text;
  EXPECT_EQ(config->accounts.size(), 10u);
}

TEST(LoadConfig, FailuresCarryTheOperatorMessage) {
  struct Case {
    std::string content;
    std::string_view prefix;
  } cases[] = {
      {accountsJson(11, false), "config.json 里的账号有问题：最多支持 10 个账号"},
      {R"({"accounts":[{"id":"a"},],"panel":{}})", "config.json 格式有误，请检查逗号、引号："},
      {R"({"panel":{"port":"80"}})", "config.json 格式有误，请检查逗号、引号："},
      {R"({"panel":{"port":1e400}})", "config.json 格式有误，请检查逗号、引号：invalid JSON"},
      {R"({"accounts":)" + std::string(100'000, '['),
       "config.json 格式有误，请检查逗号、引号：invalid JSON"},
      {R"({"accounts":[{"id":"my.account"}],"panel":{"password":"pw"}})",
       "config.json 里的账号有问题：账号 id 只能用字母、数字、下划线、短横线：my.account"},
      {R"({"accounts":[{"id":"a"},{"id":"a"}],"panel":{"password":"pw"}})",
       "config.json 里的账号有问题：账号 id 重复：a"},
      {std::string("{\"panel\":{\"password\":\"pw\"}}\0{\"junk", 34),
       "config.json 格式有误，请检查逗号、引号：invalid JSON at line 1, column 28"},
      {R"({"panel":{"port":70000,"password":"pw"}})",
       "config.json 里的面板端口 70000 不对，应在 1 到 65535 之间"},
      {R"({"panel":{"port":65536}})", "config.json 里的面板端口 65536 不对"},
      {R"({"panel":{"port":-1}})", "config.json 里的面板端口 -1 不对"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    writeText(dir / "config.json", c.content);
    auto config = loadConfig(dir.path());
    ASSERT_FALSE(config) << c.content;
    EXPECT_TRUE(config.error().text.starts_with(c.prefix)) << config.error().text;
    EXPECT_EQ(readText(dir / "config.json"), c.content);  // never rewritten on failure
  }
}

TEST(LoadConfig, UnreadableAndUnwritableFilesFail) {
  TempDir dir;
  // A folder under this name fails to read even for a user whom permission bits would not stop.
  std::filesystem::create_directory(dir / "config.json");  // exists but cannot be read
  auto config = loadConfig(dir.path());
  ASSERT_FALSE(config);
  EXPECT_TRUE(config.error().text.starts_with("无法读取 config.json：")) << config.error().text;

  // Here config.json is missing, so loading tries to create it, and that write fails because the
  // parent folders do not exist.
  auto missingFolder = loadConfig(dir / "no" / "such" / "folder");
  ASSERT_FALSE(missingFolder);
  EXPECT_TRUE(missingFolder.error().text.starts_with("无法写入 config.json："));
}

// Accounts are checked one after another: x, x, bad! reports the duplicate x before bad! is
// reached. An id of 32 characters passes and one of 33 fails with the same message as a bad
// character. A blank id is an error here, though loadConfig drops such entries.
TEST(ValidateAccounts, AppliesIdRulesInOrder) {
  struct Case {
    std::vector<std::string> ids;
    std::string error;  // empty: valid
  } cases[] = {
      {{"Work", "work"}, ""},
      {{std::string(32, 'a'), "a-b_C9"}, ""},
      {{std::string(33, 'a')}, "账号 id 只能用字母、数字、下划线、短横线：" + std::string(33, 'a')},
      {{"ok", "bad id"}, "账号 id 只能用字母、数字、下划线、短横线：bad id"},
      {{"x", "x", "bad!"}, "账号 id 重复：x"},
      {{"", "a"}, "账号 id 只能用字母、数字、下划线、短横线："},
  };
  for (const auto& c : cases) {
    std::vector<AccountDef> accounts;
    for (const auto& id : c.ids) accounts.push_back({id, ""});
    auto r = validateAccounts(accounts);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().text;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, c.error);
    }
  }
}

TEST(ValidateAccounts, CutsLongNamesToSixtyFourCharacters) {
  TempDir dir;
  writeText(dir / "config.json",
            fmt::format(R"({{"accounts":[{{"id":"a","name":"{}"}},{{"id":"b","name":"{}"}}],)"
                        R"("panel":{{"password":"pw","port":65535}}}})",
                        std::string(100'000, 'x'), std::string(64, 'y')));
  auto config = loadConfig(dir.path());
  ASSERT_TRUE(config) << config.error().text;
  EXPECT_EQ(config->accounts[0].name, std::string(64, 'x'));
  EXPECT_EQ(config->accounts[1].name, std::string(64, 'y'));
  EXPECT_EQ(config->panel.port, 65535);

  // Characters, not bytes: a cut never splits one.
  std::string longName;
  for (int i = 0; i < 70; ++i) longName += "店";
  std::vector<AccountDef> edited{{"a", longName}};
  ASSERT_TRUE(validateAccounts(edited));
  EXPECT_EQ(edited[0].name, longName.substr(0, 64 * std::string_view("店").size()));
}

TEST(FindRoot, UsesTheProgramFolderOutsideABuildTree) {
  TempDir dir;
  std::filesystem::create_directories(dir / "app");
  writeText(dir / "app" / "brasswick", "");
  std::filesystem::create_symlink(dir / "app" / "brasswick", dir / "link");
  // The temporary folder may itself lie behind a link, so the expected path has to be resolved
  // too.
  auto canonicalApp = std::filesystem::canonical(dir / "app");
  EXPECT_EQ(findRoot(dir / "link", "/cwd"), canonicalApp);  // links are resolved

  // This file marks the folder as a build tree, which switches the answer to the working
  // directory; an unknown program path gives the same answer.
  writeText(dir / "app" / "CMakeCache.txt", "");
  EXPECT_EQ(findRoot(dir / "app" / "brasswick", "/cwd"), "/cwd");
  EXPECT_EQ(findRoot(std::unexpected(Error{"no path"}), "/cwd"), "/cwd");
}

}  // namespace
}  // namespace bw
