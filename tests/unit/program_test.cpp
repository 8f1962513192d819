// Runs the real program file in a temporary program folder.
#include <sqlite3.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "content/moderation_log.hpp"
#include "core/json.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"

namespace bw {
namespace {

using test::ChildProcess;
using test::readText;
using test::TempDir;
using test::waitFor;
using test::writeText;

// The process whose command line holds `argument` (0 when none does): a process
// the program started of its own, which is not a child of the test.
pid_t processWith(std::string_view argument) {
  // With an error code the iterator's constructor does not throw: if /proc cannot be opened, the
  // loop runs zero times and the result is 0.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    // A process may vanish between the listing and this read. The stream then yields nothing, the
    // text is empty and the inner loop is skipped, just as for entries that have no cmdline.
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), {});
    // The arguments lie in one string, each closed by a zero byte, and `at` moves from start to
    // start. For "prog\0--simulate\0/key=ab\0" it takes 0, 5 and 16, then 24, which is the size,
    // and the loop ends.
    for (std::size_t at = 0; at < cmdline.size(); at = cmdline.find('\0', at) + 1) {
      // Compares one whole argument, so a longer argument that merely contains the text does not
      // match.
      if (std::string_view(cmdline).substr(at, cmdline.find('\0', at) - at) == argument) {
        return std::atoi(entry.path().filename().c_str());
      }
      // The last argument may lack its zero byte. Without this break the loop step would add 1 to
      // npos, wrap to 0 and scan the same text forever.
      if (cmdline.find('\0', at) == std::string::npos) break;
    }
  }
  return 0;
}

// Whether a process has ended (gone, or a zombie nobody has reaped yet).
bool ended(pid_t pid) {
  // For a process that is gone the file cannot be opened, so `stat` stays empty, no parenthesis is
  // found and the answer is true.
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // The line reads like "42 (a) b) Z 1": the name in parentheses may itself hold a closing one, so
  // the last one is taken. The state letter follows one space later, at close + 2.
  auto close = stat.rfind(')');
  return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

// Gives each test a program folder and a runtime folder of its own. A test writes config.json if
// it needs one, starts the program, waits for ready(), talks to it over HTTP, then signals it and
// checks the exit code. The folders are members, so they outlive the process objects held as
// locals in the test body.
class ProgramTest : public ::testing::Test {
 protected:
  // Returns without waiting for the program to come up, so callers poll ready() before they send a
  // request.
  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& args = {}) {
    return std::make_unique<ChildProcess>(BW_PROGRAM_PATH, args, root.path(), env());
  }
  // Two programs started by one test get the same runtime folder.
  std::map<std::string, std::string> env() const {
    return {{"XDG_RUNTIME_DIR", runtime.path().string()}, {"TZ", "UTC0"}, {"LANG", "C"}};
  }
  // Doubled braces are fmt's escape for single ones: port 1234 gives
  // {"accounts":[],"panel":{"port":1234,"password":"pw"}}. Call it before start().
  void writeConfig(int port) {
    writeText(root / "config.json",
              fmt::format(R"({{"accounts":[],"panel":{{"port":{},"password":"pw"}}}})", port));
  }
  // Looks through the output gathered so far, so it stays true after the first announcement. Tests
  // that expect a second one search past the first themselves.
  static bool ready(const ChildProcess& p) {
    return p.out().find("面板已就绪") != std::string::npos;
  }
  // The port the program announced in its log.
  static int announcedPort(const ChildProcess& p) {
    // Kept in a local so that the pointer given to atoi stays valid.
    std::string out = p.out();
    auto at = out.find("http://127.0.0.1:");
    return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + 17);
  }

  TempDir root;
  TempDir runtime;
};

TEST_F(ProgramTest, FirstStartCreatesItsFilesAndServes) {
  // The holder is a temporary, gone at the semicolon, so it does not occupy the port itself when
  // the program starts.
  bool defaultPortFree = test::PortHolder(18188).port() == 18188;
  auto program = start();
  ASSERT_TRUE(waitFor([&] { return ready(*program); })) << program->out() << program->err();

  auto config = parseJson(readText(root / "config.json"));
  ASSERT_TRUE(config);
  const std::string password = (*config)["panel"]["password"];
  // No config.json was written beforehand, so this password was made by the program.
  EXPECT_EQ(password.size(), 12u);
  EXPECT_TRUE(std::filesystem::is_directory(root / "data"));
  // If something else on the machine uses 18188, the program has to settle on another port and
  // these values do not apply. When it is free, the file keeps 0 although the program serves on
  // 18188.
  if (defaultPortFree) {
    EXPECT_EQ((*config)["panel"]["port"], 0);
    EXPECT_EQ((*config)["panel"]["host"], "");
    EXPECT_NE(program->out().find("面板已就绪：http://127.0.0.1:18188/\n"), std::string::npos);
  }
  // Taken from the log, so the request works whichever port was chosen.
  int port = announcedPort(*program);
  EXPECT_EQ(test::httpGet(port, "/api/nothing"),
            "HTTP/1.1 404 Not Found\n{\"error\":\"not found\"}\n");
  // The start key is a credential: it never reaches the log.
  EXPECT_EQ(program->out().find("/go?k="), std::string::npos);
  EXPECT_EQ(program->out().find(password), std::string::npos);

  program->signal(SIGINT);
  EXPECT_EQ(program->wait(), 0);
}

TEST_F(ProgramTest, TakenPortFallsBackAndIsRemembered) {
  // Lives until the end of the test, so the configured port stays occupied throughout.
  test::PortHolder taken;
  writeConfig(taken.port());
  auto program = start();
  ASSERT_TRUE(waitFor([&] {
    auto c = parseJson(readText(root / "config.json"));
    // An absent or half-written file does not parse and is simply tried again. The wait ends when
    // the file names a different port from the occupied one.
    return c && (*c)["panel"]["port"] != taken.port();
  }));
  auto config = parseJson(readText(root / "config.json"));
  int port = (*config)["panel"]["port"];
  // The file can change before the announcement is printed, so the log is awaited separately
  // before it is searched.
  ASSERT_TRUE(waitFor([&] { return ready(*program); }));
  EXPECT_NE(program->out().find(fmt::format("http://127.0.0.1:{}/", port)), std::string::npos);
  EXPECT_NE(test::httpGet(port, "/api/x").find("404"), std::string::npos);
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait(), 0);
}

TEST_F(ProgramTest, SecondStartHandsOverToTheFirst) {
  writeConfig(test::freePort());
  auto first = start();
  ASSERT_TRUE(waitFor([&] { return ready(*first); }));
  auto second = start({"--background"});
  // No signal is sent to the second process: it must end by itself, with success.
  EXPECT_EQ(second->wait(), 0);
  // The first instance was asked to show its panel.
  EXPECT_TRUE(waitFor([&] {
    std::string out = first->out();
    auto at = out.find("面板已就绪");
    // Searching from at + 1 skips the first announcement, so a single one is not enough.
    return at != std::string::npos && out.find("面板已就绪", at + 1) != std::string::npos;
  }));
  EXPECT_EQ(second->out(), "");
  first->signal(SIGINT);
  EXPECT_EQ(first->wait(), 0);
}

TEST_F(ProgramTest, DemoModeLinksAnAccountAndShowsItsMessages) {
  int port = test::freePort();
  writeText(root / "config.json",
            fmt::format(R"({{"accounts":[{{"id":"shop","name":"店铺"}}],)"
                        R"("panel":{{"port":{},"password":"pw","apiToken":"tok"}}}})",
                        port));
  auto program = start({"--simulate"});
  ASSERT_TRUE(waitFor([&] { return ready(*program); })) << program->out() << program->err();
  EXPECT_NE(program->out().find("模拟网络：已创建演示数据"), std::string::npos);
  test::HeaderList auth{{"Authorization", "Bearer tok"}, {"Content-Type", "application/json"}};

  test::HttpConnection events(port);
  // The event stream is opened before the scan is posted, so the change to "connected" can be seen
  // on it.
  ASSERT_TRUE(events.send(test::requestText(port, "GET", "/api/events", {auth[0]}, "", false)));
  // Generous: on a loaded machine the first start once took over ten seconds to
  // show its QR code (see the session database's busy time-out).
  ASSERT_TRUE(events.readUntil(
      [](std::string_view got) { return got.find(R"("state":"qr")") != std::string_view::npos; },
      std::chrono::seconds(30)))
      << events.received() << program->out();
  // Sent after the "qr" state was seen: there has to be a code to scan.
  auto scan = test::httpRequest(port, "POST", "/api/sim/scan", auth, R"({"account":"shop"})");
  ASSERT_EQ(scan.status, 200) << scan.body;
  ASSERT_TRUE(events.readUntil([](std::string_view got) {
    return got.find(R"("state":"connected")") != std::string_view::npos;
  })) << events.received();

  auto posted = test::httpRequest(
      port, "POST", "/api/sim/post", auth,
      R"({"group":"周末羽毛球","from":"8613700137004","kind":"image","caption":"场地照片"})");
  ASSERT_EQ(posted.status, 200) << posted.body;
  EXPECT_TRUE(waitFor([&] {
    // The request holds neither the sender's name nor the image mark; the program adds both to the
    // log line.
    return program->out().find("群消息 8613700137004（刘洋）：场地照片 [CQ:image]") !=
           std::string::npos;
  })) << program->out();

  program->signal(SIGTERM);
  EXPECT_EQ(program->wait(), 0);
  // Checked after the exit, when nothing is being written any more. The database name carries the
  // account id from the config.
  EXPECT_TRUE(std::filesystem::exists(root / "data" / "simnet.json"));
  EXPECT_TRUE(std::filesystem::exists(root / "data" / "wa-shop.db"));
}

TEST_F(ProgramTest, SavingTheAccountListRestartsTheProgramWithTheSameKey) {
  int port = test::freePort();
  writeText(root / "config.json",
            fmt::format(R"({{"accounts":[{{"id":"shop"}}],)"
                        R"("panel":{{"port":{},"password":"pw","apiToken":"tok"}}}})",
                        port));
  auto old = start({"--simulate"});
  ASSERT_TRUE(waitFor([&] { return ready(*old); })) << old->out() << old->err();
  test::HeaderList auth{{"Authorization", "Bearer tok"}, {"Content-Type", "application/json"}};

  auto saved = test::httpRequest(port, "PUT", "/api/config/accounts", auth,
                                 R"([{"id":"shop"},{"id":"home","name":"家"}])");
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto answer = parseJson(saved.body);
  ASSERT_TRUE(answer);
  // The same key later identifies the new process and opens the start link.
  const std::string key = (*answer)["key"];

  // The old process ends the orderly way; the new one shares its output.
  EXPECT_EQ(old->wait(), 0) << old->out() << old->err();
  pid_t restarted = 0;
  // The new process has no ChildProcess object here, so its pid is found through the key on its
  // command line. The pid is kept for the signal at the end.
  ASSERT_TRUE(waitFor([&] { return (restarted = processWith("/key=" + key)) != 0; }));
  ASSERT_TRUE(waitFor([&] {
    std::string out = old->out();
    auto first = out.find("面板已就绪");
    return first != std::string::npos && out.find("面板已就绪", first + 1) != std::string::npos;
  })) << old->out()
      << old->err();
  std::string out = old->out();
  auto demo = out.find("使用模拟网络运行（--simulate）");
  // Two notices show that --simulate was handed on to the new process. If there is none at all,
  // `demo` is npos, demo + 1 wraps to 0 and the search still fails, as it should.
  EXPECT_NE(out.find("使用模拟网络运行（--simulate）", demo + 1), std::string::npos) << out;

  // Same port, the new account list, and the page's start link still works.
  auto accounts = test::httpRequest(port, "GET", "/api/accounts", auth);
  EXPECT_NE(accounts.body.find(R"("id":"home")"), std::string::npos) << accounts.body;
  // Sent without the token header, so the key alone has to earn the session cookie.
  auto go = test::httpRequest(port, "GET", "/go?k=" + key);
  EXPECT_EQ(go.status, 302);
  EXPECT_NE(go.header("Set-Cookie"), "");

  ::kill(restarted, SIGTERM);
  // The new process is not this test's child and cannot be waited for here, so its state is
  // polled; a zombie counts as ended.
  EXPECT_TRUE(waitFor([&] { return ended(restarted); }));
}

TEST_F(ProgramTest, SlowBodiesWithoutASessionDoNotStopThePanel) {
  const int port = test::freePort();
  writeText(
      root / "config.json",
      fmt::format(R"({{"accounts":[{{"id":"a1"}}],"panel":{{"port":{},"password":"pw"}}}})", port));
  auto program = start();
  ASSERT_TRUE(waitFor([&] { return ready(*program); })) << program->out() << program->err();
  // More of them than the program has handler threads, each declaring a huge
  // body and sending one byte of it: each is refused at once, from its header.
  auto answered = [](test::HttpConnection& conn) {
    // A refusal is complete when its JSON body has arrived, which closes with a brace and a
    // newline.
    return conn.readUntil([](std::string_view got) { return got.ends_with("}\n"); },
                          std::chrono::seconds(5));
  };
  // Holds the connections open to the end of the test, so all 80 still exist while the operator
  // signs in.
  std::vector<std::unique_ptr<test::HttpConnection>> attackers;
  for (int i = 0; i < 80; ++i) {
    attackers.push_back(std::make_unique<test::HttpConnection>(port));
    // One byte of the declared 100,000,000 is sent. A program that read the body before checking
    // the session would wait for the rest, and no answer would come within the five seconds.
    ASSERT_TRUE(attackers.back()->send(test::requestText(
        port, "PUT", "/api/a/a1/settings",
        {{"Content-Type", "application/json"}, {"Content-Length", "100000000"}}, "{", false)));
    ASSERT_TRUE(answered(*attackers.back())) << i;
    EXPECT_EQ(test::parseReply(attackers.back()->received()).status, 401);
  }
  // Meanwhile the operator signs in and changes the settings.
  auto signIn = test::httpRequest(port, "POST", "/api/login",
                                  {{"Content-Type", "application/json"}}, R"({"password":"pw"})");
  ASSERT_EQ(signIn.status, 200) << signIn.body;
  const std::string cookie = signIn.header("Set-Cookie");
  // A cookie is sent back without its attributes: "a=b; Path=/" becomes "a=b". With no semicolon
  // the whole text is kept.
  const test::HeaderList session{{"Cookie", cookie.substr(0, cookie.find(';'))},
                                 {"Content-Type", "application/json"}};
  EXPECT_EQ(test::httpRequest(port, "GET", "/api/accounts", session).status, 200);
  // The same address that answered 401 above now accepts the change, so the session made the
  // difference.
  EXPECT_EQ(test::httpRequest(port, "PUT", "/api/a/a1/settings", session, "{}").status, 200);
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait(), 0);
}

TEST_F(ProgramTest, IdleConnectionsBeyondTheDescriptorLimitDoNotLockTheOperatorOut) {
  const int port = test::freePort();
  writeConfig(port);
  // The system lets the program hold far fewer connections than it would keep.
  ChildProcess program("/usr/bin/prlimit", {"--nofile=128", "--", BW_PROGRAM_PATH}, root.path(),
                       env());
  ASSERT_TRUE(waitFor([&] { return ready(program); })) << program.out() << program.err();
  std::vector<std::unique_ptr<test::HttpConnection>> idle;
  // 200 connections exceed the 128 descriptors allowed, and they stay open while the sign-in is
  // tried.
  for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<test::HttpConnection>(port));
  test::HttpConnection signIn(port);
  ASSERT_TRUE(signIn.send(test::requestText(port, "POST", "/api/login",
                                            {{"Content-Type", "application/json"}},
                                            R"({"password":"pw"})", true)));
  ASSERT_TRUE(signIn.readToEnd(std::chrono::seconds(5)));
  EXPECT_EQ(test::parseReply(signIn.received()).status, 200);
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0);
}

TEST_F(ProgramTest, StartUpFailuresEndWithTheirMessageAndCodeOne) {
  // The broken configs are a trailing comma, a number too large for a double, 100,000 nested
  // brackets that are never closed, an id with a space and an id used twice. The last case has no
  // config but a plain file where the data folder belongs.
  struct Case {
    std::string config;  // empty: write no config.json
    bool dataIsAFile;
    std::string_view message;
  } cases[] = {
      {R"({"accounts":[{"id":"a",}]})", false, "config.json 格式有误，请检查逗号、引号："},
      {R"({"panel":{"port":1e400}})", false, "config.json 格式有误，请检查逗号、引号："},
      {R"({"accounts":)" + std::string(100'000, '['), false,
       "config.json 格式有误，请检查逗号、引号："},
      {R"({"accounts":[{"id":"a b"}]})", false,
       "config.json 里的账号有问题：账号 id 只能用字母、数字、下划线、短横线：a b"},
      {R"({"accounts":[{"id":"x"},{"id":"x"}]})", false,
       "config.json 里的账号有问题：账号 id 重复：x"},
      {"", true, "无法创建 data 目录："},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so nothing left by one can influence the next.
    TempDir folder;
    if (!c.config.empty()) writeText(folder / "config.json", c.config);
    if (c.dataIsAFile) writeText(folder / "data", "not a folder");
    ChildProcess program(BW_PROGRAM_PATH, {}, folder.path(), env());
    // No signal is sent; the program has to give up by itself.
    EXPECT_EQ(program.wait(), 1) << c.message;
    // The message may stand anywhere in the error output, so details that follow it are not pinned
    // down.
    EXPECT_NE(program.err().find(c.message), std::string::npos) << program.err();
  }
}

// The records announced on the status stream before the process was killed.
std::int64_t announced(std::string_view stream) {
  std::int64_t sum = 0;
  // Matches the start of a moderation event up to its data. Two such events with counts 20 and 35
  // give 55.
  constexpr std::string_view kHead = "event: moderation\ndata: ";
  for (auto at = stream.find(kHead); at != std::string_view::npos;
       at = stream.find(kHead, at + 1)) {
    auto line = stream.substr(at + kHead.size());
    // The stream may break off in the middle of an event. The fragment then fails to parse and
    // adds nothing; a later call scans the whole text again and counts it once it is complete.
    auto data = parseJson(line.substr(0, line.find('\n')));
    if (data) sum += data->value("count", std::int64_t{0});
  }
  return sum;
}

TEST_F(ProgramTest, KillingTheProgramDuringABurstKeepsTheModerationLogWhole) {
  int port = test::freePort();
  writeText(root / "config.json",
            fmt::format(R"({{"accounts":[{{"id":"shop","name":"店铺"}}],)"
                        R"("panel":{{"port":{},"password":"pw","apiToken":"tok"}}}})",
                        port));
  auto program = start({"--simulate"});
  ASSERT_TRUE(waitFor([&] { return ready(*program); })) << program->out() << program->err();
  test::HeaderList auth{{"Authorization", "Bearer tok"}, {"Content-Type", "application/json"}};
  test::HttpConnection events(port);
  ASSERT_TRUE(events.send(test::requestText(port, "GET", "/api/events", {auth[0]}, "", false)));
  ASSERT_TRUE(events.readUntil(
      [](std::string_view got) { return got.find(R"("state":"qr")") != std::string_view::npos; },
      std::chrono::seconds(30)));
  ASSERT_EQ(test::httpRequest(port, "POST", "/api/sim/scan", auth, R"({"account":"shop"})").status,
            200);
  ASSERT_TRUE(events.readUntil([](std::string_view got) {
    return got.find(R"("state":"connected")") != std::string_view::npos;
  }));

  // Every message of the burst hits a banned word: a deletion, no warning.
  std::int64_t gid = 0;
  // Being connected does not mean the group list is filled, so it is asked for until the group
  // appears. 0 stands for not found yet.
  ASSERT_TRUE(waitFor([&] {
    auto groups = parseJson(test::httpRequest(port, "GET", "/api/a/shop/groups", auth).body);
    if (!groups || !groups->is_array()) return false;
    for (const auto& g : *groups) {
      if (g.value("group_name", "") == "周末羽毛球") gid = g.value("group_id", std::int64_t{0});
    }
    return gid != 0;
  }));
  // The group id has to be known first, because the settings name the managed group by it. The
  // empty reply and "recall" make a hit delete the message without answering.
  auto saved = test::httpRequest(
      port, "PUT", "/api/a/shop/settings", auth,
      fmt::format(R"({{"managedGroups":[{}],"rules":[{{"id":"b1","enabled":true,"type":"ban",)"
                  R"("match":"contains","keyword":"代购","reply":"","recall":true}}]}})",
                  gid));
  ASSERT_EQ(saved.status, 200) << saved.body;

  // Written by the test and read by the burst thread, hence atomic.
  std::atomic<bool> stop = false;
  std::thread burst([&] {
    for (int i = 0; i < 3000 && !stop; ++i) {
      auto posted = test::httpRequest(
          port, "POST", "/api/sim/post", auth,
          fmt::format(R"({{"group":"周末羽毛球","from":"8613700137004","text":"代购 {}"}})", i));
      // Once the program is killed the next request fails, which also ends the burst.
      if (posted.status != 200) break;
    }
  });
  // Killed once a few batches are on record, while the burst goes on.
  bool batches = events.readUntil([](std::string_view got) { return announced(got) >= 50; },
                                  std::chrono::seconds(30));
  // SIGKILL cannot be caught, so the program gets no chance to flush or close its database.
  program->signal(SIGKILL);
  stop = true;
  burst.join();
  // Gone for good (its instance lock with it) before the database is looked at;
  // a killed process has no exit code.
  EXPECT_EQ(program->wait(), std::nullopt);
  ASSERT_TRUE(batches) << program->out();
  // An announcement that did not arrive in full makes this number smaller, which the comparison
  // below allows for.
  const std::int64_t onRecord = announced(events.received());

  const auto file = moderationLogPath(root / "data", "shop");
  sqlite3* db = nullptr;
  // Without the create flag a missing file is an error instead of a new empty database. Write
  // access lets SQLite recover from a journal the killed process left behind.
  ASSERT_EQ(sqlite3_open_v2(file.string().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // Gives the first column of the first row as text, or an empty string if the query fails or has
  // no row.
  auto single = [&](const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    // The column text belongs to the statement, so it is copied into `out` before this. Finalizing
    // a null statement does nothing.
    sqlite3_finalize(stmt);
    return out;
  };
  EXPECT_EQ(single("PRAGMA integrity_check"), "ok");
  // The leading "0" turns a failed query into 0 where stoll would throw on an empty string; "57"
  // becomes "057", still 57.
  const std::int64_t rows = std::stoll("0" + single("SELECT COUNT(*) FROM moderation"));
  // Closed before the program opens the same file again.
  sqlite3_close(db);
  // Everything announced was committed; what was lost was never announced.
  EXPECT_GE(rows, onRecord);

  // The program starts on the same file without a word of damage.
  auto again = start({"--simulate"});
  ASSERT_TRUE(waitFor([&] { return ready(*again); })) << again->out();
  // (On the port it announces: the old one may not be free again yet.)
  auto listed =
      test::httpRequest(announcedPort(*again), "GET", "/api/a/shop/moderation?limit=1", auth);
  EXPECT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(again->out().find("处理记录数据库损坏"), std::string::npos) << again->out();
  again->signal(SIGTERM);
  EXPECT_EQ(again->wait(), 0);
}

}  // namespace
}  // namespace bw
