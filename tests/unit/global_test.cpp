/*
 * Checks how the global settings are loaded, repaired, changed and saved, with real files in a
 * temporary folder. An update runs a callback on the settings, normalises the result, protects the
 * AI key, writes global.json and only then publishes a new snapshot; a failure on the way leaves
 * the old snapshot in force. Many tests open a second store on the same data folder to see what a
 * restart, or a user with another key file, would read. The key tests follow one rule: a stored
 * key is neither lost nor newly written in the clear, even when it cannot be read or protected.
 */
#include "global/global_store.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json_record.hpp"
#include "desktop/secret.hpp"
#include "support/manual_clock.hpp"
#include "support/sandbox.hpp"

namespace bw {
namespace {

namespace fs = std::filesystem;

// Here n counts copies, not bytes. "理" takes three bytes in UTF-8, so 300 copies are 900 bytes,
// which lets the tests tell a cut by characters from a cut by bytes.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A secret box that cannot protect anything (no key can be made).
class BrokenBox final : public SecretBox {
 public:
  Result<std::string> protect(std::string_view) override { return fail("no key"); }
  Result<std::string> unprotect(std::string_view) override { return fail("no key"); }
  // Says no to every text, so a store asking this box takes whatever key it finds in the file for
  // one in the clear.
  bool looksProtected(std::string_view) const override { return false; }
};

// Member order matters: the store is built from the folder, log and secret box declared above it,
// and is destroyed before them. The constructor body runs after all members are set up, so the
// store is constructed before its data folder exists.
class GlobalStoreTest : public ::testing::Test {
 protected:
  GlobalStoreTest() { fs::create_directories(dataDir); }

  // Reads the file anew on each call, so it shows the state after the latest write. It
  // dereferences the parse result unchecked and needs a file that exists and holds valid JSON.
  Json fileJson() const { return *parseJson(test::readText(file)); }

  test::TempDir dir;
  fs::path dataDir = dir / "data";
  fs::path file = dataDir / "global.json";
  ManualClock clock{SysTime(std::chrono::seconds(1'700'000'000))};
  test::LogCapture logs;
  Log log{clock, logs.sink()};
  // The key file lies outside the data folder. That lets a test open the same data with a
  // different key, as if the folder had been copied to another user.
  std::unique_ptr<SecretBox> secrets = desktop::makeSecretBox(dir / "keys" / "secret.key");
  GlobalStore store{dataDir, log, *secrets};
};

// Compared as text, so the order of the keys and the compact form count as well as the values. A
// new field in the global settings has to be added here too.
const char* kDefaults = R"({"blacklist":[],"alert":{"enabled":false,"notifyQQ":0,"delayMin":3},)"
                        R"("ai":{"baseURL":"","apiKey":"","model":"","persona":"","maxLen":300}})";

// Nothing is loaded first: a store must hand out a usable snapshot from the moment it is
// constructed.
TEST_F(GlobalStoreTest, ValuesInForceBeforeAnyFile) {
  EXPECT_EQ(encodeJson(*store.getGlobal()), kDefaults);
}

TEST_F(GlobalStoreTest, LoadsAndNormalisesFiles) {
  struct Case {
    const char* name;
    std::string file;
    std::string want;  // the loaded snapshot, compact
  };
  // The doubled backslash puts the JSON escape for a tab into the file, which decoding turns into
  // a real tab. Three blank characters thus precede the 300 signs. The case expects 200 signs, so
  // trimming must come first; cutting first would leave only 197.
  const std::string reason300 = "  \\t" + repeat("理", 300) + " ";  // JSON text
  // Each expected text is the complete snapshot, so a case also shows that the sections it does
  // not mention kept their defaults. In the first case number 5 comes twice and the earlier entry
  // with reason "a" wins, while 0 and -3 disappear.
  const Case cases[] = {
      {"duplicates, zero and negative numbers are dropped",
       R"({"blacklist":[{"qq":5,"reason":"a","addedAt":9},{"qq":0},{"qq":5,"reason":"b"},)"
       R"({"qq":-3},{"qq":7}]})",
       R"({"blacklist":[{"qq":5,"reason":"a","addedAt":9},{"qq":7,"reason":"","addedAt":0}],)"
       R"("alert":{"enabled":false,"notifyQQ":0,"delayMin":3},)"
       R"("ai":{"baseURL":"","apiKey":"","model":"","persona":"","maxLen":300}})"},
      {"a reason is trimmed and cut to 200 characters",
       fmt::format(R"({{"blacklist":[{{"qq":1,"reason":"{}"}}]}})", reason300),
       fmt::format(R"({{"blacklist":[{{"qq":1,"reason":"{}","addedAt":0}}],)"
                   R"("alert":{{"enabled":false,"notifyQQ":0,"delayMin":3}},)"
                   R"("ai":{{"baseURL":"","apiKey":"","model":"","persona":"","maxLen":300}}}})",
                   repeat("理", 200))},
      {"delayMin 0 becomes 1", R"({"alert":{"enabled":true,"notifyQQ":"42","delayMin":0}})",
       R"({"blacklist":[],"alert":{"enabled":true,"notifyQQ":42,"delayMin":1},)"
       R"("ai":{"baseURL":"","apiKey":"","model":"","persona":"","maxLen":300}})"},
      {"delayMin 5000 becomes 1440", R"({"alert":{"delayMin":5000}})",
       R"({"blacklist":[],"alert":{"enabled":false,"notifyQQ":0,"delayMin":1440},)"
       R"("ai":{"baseURL":"","apiKey":"","model":"","persona":"","maxLen":300}})"},
      {"delayMin as a quoted fraction", R"({"alert":{"delayMin":"12.9"}})",
       R"({"blacklist":[],"alert":{"enabled":false,"notifyQQ":0,"delayMin":12},)"
       R"("ai":{"baseURL":"","apiKey":"","model":"","persona":"","maxLen":300}})"},
      {"missing sections keep their defaults", R"({"blacklist":null})", kDefaults},
      {"an empty object", "{}", kDefaults},
      {"keys in any case, unknown keys ignored",
       R"({"BlackList":[{"QQ":8,"Reason":"x","ADDEDAT":3}],"Alert":{"ENABLED":true,)"
       R"("notifyqq":9,"DelayMin":10},"AI":{"BaseUrl":" https://api.example.com/v1/chat/completions/ ",)"
       R"("MAXLEN":10,"Model":" m "},"extra":{"x":1}})",
       R"({"blacklist":[{"qq":8,"reason":"x","addedAt":3}],)"
       R"("alert":{"enabled":true,"notifyQQ":9,"delayMin":10},)"
       R"("ai":{"baseURL":"https://api.example.com/v1","apiKey":"","model":"m","persona":"",)"
       R"("maxLen":20}})"},
  };
  for (const Case& c : cases) {
    test::writeText(file, c.file);
    // A new store for every case, so no value from the previous file can hide a missing default.
    GlobalStore fresh{dataDir, log, *secrets};
    fresh.loadGlobal();
    EXPECT_EQ(encodeJson(*fresh.getGlobal()), c.want) << c.name;
  }
  // Repairs are silent: out-of-range values and dropped entries are not treated as damage, and the
  // whole table leaves no log line.
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(GlobalStoreTest, KeepsTheFirstTenThousandEntries) {
  std::string entries;
  // Writes one entry more than the limit, numbered in order. The list must keep 1 to 10000 and
  // drop 10001 from the end, rather than refuse the file.
  for (int qq = 1; qq <= 10001; ++qq) {
    entries += fmt::format(R"({}{{"qq":{}}})", qq == 1 ? "" : ",", qq);
  }
  test::writeText(file, R"({"blacklist":[)" + entries + "]}");
  store.loadGlobal();
  const auto& list = store.getGlobal()->blacklist;
  ASSERT_EQ(list.size(), 10000u);
  EXPECT_EQ(list.front().qq, 1);
  EXPECT_EQ(list.back().qq, 10000);
}

TEST_F(GlobalStoreTest, CorruptFileKeepsDefaultsAndLogsOneLine) {
  // One text breaks off in the middle, the other two are valid JSON with a value of the wrong
  // kind. All three count as damage to the whole file, so the defaults stay in force in every
  // section.
  for (std::string text : {"{\"blacklist\":[{\"qq\":5}", R"({"blacklist":"everyone"})",
                           R"({"alert":{"enabled":"yes"}})"}) {
    // Each text gets its own capture, so the count of one line below applies to that text alone.
    test::LogCapture capture;
    Log quiet{clock, capture.sink()};
    test::writeText(file, text);
    GlobalStore fresh{dataDir, quiet, *secrets};
    fresh.loadGlobal();
    EXPECT_EQ(encodeJson(*fresh.getGlobal()), kDefaults) << text;
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u) << text;
    // No account name: the time, then the message.
    EXPECT_TRUE(lines[0].substr(9).starts_with("global.json 损坏，已忽略：")) << lines[0];
    // Moved aside, so the next change cannot overwrite what the operator had.
    EXPECT_FALSE(fs::exists(file)) << text;
    auto at = lines[0].find("原文件已另存为 ");
    ASSERT_NE(at, std::string::npos) << lines[0];
    // The name of the saved copy is known only from the log line, so it is cut out of there.
    // find() and size() both count bytes, so the Chinese prefix is skipped exactly; the name then
    // ends at the line break, or at the end of the text if there is none.
    std::string copy = lines[0].substr(at + std::string_view("原文件已另存为 ").size());
    EXPECT_EQ(test::readText(dataDir / copy.substr(0, copy.find('\n'))), text);
  }
}

TEST_F(GlobalStoreTest, MissingOrUnreadableFileIsSilent) {
  store.loadGlobal();
  EXPECT_EQ(encodeJson(*store.getGlobal()), kDefaults);
  // A folder in the file's place makes reading fail on every platform without touching
  // permissions. The store treats it like a missing file, not like a damaged one, so nothing is
  // logged.
  fs::create_directory(file);  // exists but cannot be read as a file
  store.loadGlobal();
  EXPECT_EQ(encodeJson(*store.getGlobal()), kDefaults);
  EXPECT_TRUE(logs.lines().empty());
}

TEST(NormalizeAI, RepairsEveryField) {
  struct Case {
    const char* name;
    AICfg in;
    AICfg want;
  };
  // Fills AICfg by position: base URL, key, model, persona, maxLen. The first four are all
  // strings, so swapping two of those fields in the struct would still compile and put texts in
  // the wrong place.
  auto cfg = [](std::string base, std::string key, std::string model, std::string persona,
                std::int64_t maxLen) {
    return AICfg{std::move(base), std::move(key), std::move(model), std::move(persona), maxLen};
  };
  // maxLen 0 stands for "not set" and becomes 300, while other values are clamped to 20 to 1500.
  // That is why 0 gives 300 but -4 and 10 give 20. The persona case has a leading space and 2001
  // signs, and must come out with exactly 2000.
  const Case cases[] = {
      {"full endpoint with a trailing slash",
       cfg("https://api.x.com/v1/chat/completions/", "", "", "", 300),
       cfg("https://api.x.com/v1", "", "", "", 300)},
      {"several slashes around the endpoint",
       cfg(" https://api.x.com/v1//chat/completions// ", "", "", "", 300),
       cfg("https://api.x.com/v1", "", "", "", 300)},
      {"only the endpoint's own ending goes", cfg("https://x/chat/completionsX", "", "", "", 300),
       cfg("https://x/chat/completionsX", "", "", "", 300)},
      {"texts trimmed", cfg("", "  sk-1 \n", "\tgpt ", " be kind ", 300),
       cfg("", "sk-1", "gpt", "be kind", 300)},
      {"model and persona cut in characters",
       cfg("", "", repeat("模", 101), " " + repeat("人", 2001), 300),
       cfg("", "", repeat("模", 100), repeat("人", 2000), 300)},
      {"maxLen 0 means 300", cfg("", "", "", "", 0), cfg("", "", "", "", 300)},
      {"maxLen 10 is raised to 20", cfg("", "", "", "", 10), cfg("", "", "", "", 20)},
      {"negative maxLen is raised to 20", cfg("", "", "", "", -4), cfg("", "", "", "", 20)},
      {"maxLen 5000 is lowered to 1500", cfg("", "", "", "", 5000), cfg("", "", "", "", 1500)},
      {"maxLen in range stays", cfg("", "", "", "", 1500), cfg("", "", "", "", 1500)},
  };
  // Takes a copy because normalizeAI() repairs its argument in place and the table is const.
  for (Case c : cases) {
    normalizeAI(c.in);
    EXPECT_EQ(encodeJson(c.in), encodeJson(c.want)) << c.name;
  }
}

TEST_F(GlobalStoreTest, UpdateNormalisesSavesAndPublishes) {
  auto before = store.getGlobal();
  // The callback leaves bad data on purpose: a repeated number, a zero number and a delay of 0.
  // Callers need not clean up themselves, as normalising runs after the callback; one entry with
  // the trimmed reason "spam" and a delay of 1 remain.
  auto updated = store.updateGlobal([](Global& g) {
    g.blacklist.push_back({.qq = 11, .reason = "  spam ", .addedAt = 100});
    g.blacklist.push_back({.qq = 11, .reason = "again", .addedAt = 101});
    g.blacklist.push_back({.qq = 0, .reason = "", .addedAt = 0});
    g.alert = {.enabled = true, .notifyQQ = 8613800000000, .delayMin = 0};
    return Result<void>();
  });
  ASSERT_TRUE(updated) << updated.error().text;
  // Compares the pointers, not the contents: the update returns the very snapshot that it
  // published.
  EXPECT_EQ(store.getGlobal(), *updated);
  EXPECT_EQ(encodeJson(*before), kDefaults);  // a published snapshot never changes

  // The file is compared byte for byte, including the two-space indent, the key order and the
  // absence of a final line break.
  EXPECT_EQ(test::readText(file), R"({
  "blacklist": [
    {
      "qq": 11,
      "reason": "spam",
      "addedAt": 100
    }
  ],
  "alert": {
    "enabled": true,
    "notifyQQ": 8613800000000,
    "delayMin": 1
  },
  "ai": {
    "baseURL": "",
    "apiKey": "",
    "model": "",
    "persona": "",
    "maxLen": 300
  }
})");

  // Loading normalises again. Equal text shows that a second pass over values already normalised
  // changes nothing.
  GlobalStore reloaded{dataDir, log, *secrets};
  reloaded.loadGlobal();
  EXPECT_EQ(encodeJson(*reloaded.getGlobal()), encodeJson(**updated));
}

TEST_F(GlobalStoreTest, FailedChangeOrWriteKeepsTheSnapshot) {
  ASSERT_TRUE(store.updateGlobal([](Global& g) {
    g.blacklist.push_back({.qq = 1, .reason = "", .addedAt = 0});
    return Result<void>();
  }));
  auto kept = store.getGlobal();
  const std::string fileBefore = test::readText(file);

  // The callback empties the list before it fails. The list survives only because the callback
  // works on a copy that is thrown away, and neither the snapshot pointer nor the file may change.
  auto refused = store.updateGlobal([](Global& g) -> Result<void> {
    g.blacklist.clear();
    return fail("号码无效");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "号码无效");
  EXPECT_EQ(store.getGlobal(), kept);
  EXPECT_EQ(test::readText(file), fileBefore);

  // The file's place is taken by a folder: the write fails and memory stays.
  fs::remove(file);
  // The inner folder keeps the blocking folder from being empty, so the write cannot succeed by
  // simply replacing it.
  fs::create_directories(file / "blocker");
  auto unwritten = store.updateGlobal([](Global& g) {
    g.alert.enabled = true;
    return Result<void>();
  });
  ASSERT_FALSE(unwritten);
  EXPECT_FALSE(unwritten.error().text.empty());
  // Still the same pointer as before the failed write: a change is published only after it has
  // reached the disk, so memory never runs ahead of the file.
  EXPECT_EQ(store.getGlobal(), kept);
  EXPECT_FALSE(store.getGlobal()->alert.enabled);
}

TEST_F(GlobalStoreTest, KeyThatCannotBeProtectedIsNeverWritten) {
  BrokenBox broken;
  GlobalStore withoutKeys{dataDir, log, broken};
  // The update fails as a whole instead of saving the rest without the key. The operator learns of
  // the problem, no file appears, and memory does not hold a key that would be gone after a
  // restart.
  auto saved = withoutKeys.updateGlobal([](Global& g) {
    g.ai.apiKey = "sk-must-not-leak";
    return Result<void>();
  });
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().text.starts_with("AI 密钥加密失败："));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(withoutKeys.getGlobal()->ai.apiKey, "");

  // Without a key there is nothing to protect, and the write goes through.
  EXPECT_TRUE(withoutKeys.updateGlobal([](Global& g) {
    g.alert.enabled = true;
    return Result<void>();
  }));
}

TEST_F(GlobalStoreTest, KeyIsProtectedInTheFileAndPlainInMemory) {
  ASSERT_TRUE(store.updateGlobal([](Global& g) {
    // The blanks around the key must go before it is protected, since the text unprotected from
    // the file below is compared with the trimmed key.
    g.ai.apiKey = "  sk-live-0123456789 ";
    g.ai.model = "gpt-4o-mini";
    return Result<void>();
  }));
  EXPECT_EQ(store.getGlobal()->ai.apiKey, "sk-live-0123456789");
  // Searches for the beginning of the key only, so a partly written key would be found too.
  EXPECT_EQ(test::readText(file).find("sk-live"), std::string::npos);
  auto stored = fileJson()["ai"]["apiKey"].get<std::string>();
  EXPECT_EQ(*secrets->unprotect(stored), "sk-live-0123456789");

  GlobalStore reloaded{dataDir, log, *secrets};
  reloaded.loadGlobal();
  EXPECT_EQ(reloaded.getGlobal()->ai.apiKey, "sk-live-0123456789");

  // Another user's copy of the data folder cannot turn the key back: it has no key
  // and must be entered again there (UnreadableKeyIsKeptAsStored).
  auto strangerBox = desktop::makeSecretBox(dir / "stranger" / "secret.key");
  // Same data folder, other key file. Only the key is affected: it reads as empty and the mark is
  // set, while the model still loads, so an unreadable key does not count as a damaged file.
  GlobalStore stranger{dataDir, log, *strangerBox};
  stranger.loadGlobal();
  EXPECT_EQ(stranger.getGlobal()->ai.apiKey, "");
  EXPECT_TRUE(stranger.getGlobal()->aiKeyUnreadable);
  EXPECT_EQ(stranger.getGlobal()->ai.model, "gpt-4o-mini");
}

TEST_F(GlobalStoreTest, AnUnchangedKeyIsNotProtectedAgain) {
  ASSERT_TRUE(store.updateGlobal([](Global& g) {
    g.ai.apiKey = "sk-live-0123456789";
    return Result<void>();
  }));
  const auto stored = fileJson()["ai"]["apiKey"].get<std::string>();
  // Changes only the blacklist. The store has to carry the stored key text over to the new file as
  // it is, although memory holds the key in plain form.
  ASSERT_TRUE(store.updateGlobal([](Global& g) {
    g.blacklist.push_back({.qq = 5, .reason = "", .addedAt = 0});
    return Result<void>();
  }));
  // Protection draws a fresh nonce each time: the same text means it was not redone.
  EXPECT_EQ(fileJson()["ai"]["apiKey"], stored);
}

TEST_F(GlobalStoreTest, UnreadableKeyIsKeptAsStored) {
  ASSERT_TRUE(store.updateGlobal([](Global& g) {
    g.ai.apiKey = "sk-real-key-0001";
    g.ai.model = "m";
    return Result<void>();
  }));
  // The text every later write in the loop must preserve, byte for byte.
  const auto stored = fileJson()["ai"]["apiKey"].get<std::string>();

  // The same data read under another home folder, and with the key file damaged.
  test::TempDir elsewhere;
  fs::create_directories(elsewhere / "damaged");
  test::writeText(elsewhere / "damaged" / "secret.key", "not a key");
  // Two ways to lose the key: no key file at that place yet, and a file whose content is no key.
  // Both must end in the same state.
  const fs::path keyFiles[] = {elsewhere / "home" / "secret.key",
                               elsewhere / "damaged" / "secret.key"};
  for (const auto& keyFile : keyFiles) {
    SCOPED_TRACE(keyFile.string());
    test::LogCapture lines;
    Log otherLog{clock, lines.sink()};
    auto box = desktop::makeSecretBox(keyFile);
    GlobalStore other{dataDir, otherLog, *box};
    other.loadGlobal();
    EXPECT_EQ(other.getGlobal()->ai.apiKey, "");
    EXPECT_TRUE(other.getGlobal()->aiKeyUnreadable);
    EXPECT_TRUE(lines.contains("已保存的 AI 密钥无法在本机解密"));

    // Blacklist and alert changes go on and leave the stored key as it was.
    ASSERT_TRUE(other.updateGlobal([](Global& g) {
      g.blacklist.push_back({.qq = 7, .reason = "", .addedAt = 0});
      g.alert.enabled = true;
      return Result<void>();
    }));
    // In memory the key is empty, just as if it had been cleared. aiKeyUnreadable tells the two
    // apart; without it this write would replace the stored key with an empty one.
    EXPECT_EQ(fileJson()["ai"]["apiKey"], stored);
    // The second round loads the file the first one saved and adds number 7 again. The duplicate
    // is dropped, so the entry is at index 0 both times.
    EXPECT_EQ(fileJson()["blacklist"][0]["qq"], 7);
  }

  // Where the key can be read, it is still the real one.
  GlobalStore home{dataDir, log, *secrets};
  home.loadGlobal();
  EXPECT_EQ(home.getGlobal()->ai.apiKey, "sk-real-key-0001");
  EXPECT_FALSE(home.getGlobal()->aiKeyUnreadable);

  // Entering a key, or clearing it, ends the mark.
  auto strangerBox = desktop::makeSecretBox(elsewhere / "home" / "secret.key");
  GlobalStore stranger{dataDir, log, *strangerBox};
  stranger.loadGlobal();
  // A key typed in on this machine replaces the stored text and is protected with this machine's
  // key file, so its own box can read it back.
  auto entered = stranger.updateGlobal([](Global& g) {
    g.ai.apiKey = "sk-entered-again";
    return Result<void>();
  });
  ASSERT_TRUE(entered) << entered.error().text;
  EXPECT_FALSE((*entered)->aiKeyUnreadable);
  EXPECT_EQ(*strangerBox->unprotect(fileJson()["ai"]["apiKey"].get<std::string>()),
            "sk-entered-again");
}

TEST_F(GlobalStoreTest, KeyInTheClearThatCannotBeProtectedStaysAsItWas) {
  test::writeText(file, R"({"ai":{"apiKey":"sk-old-plain"}})");
  BrokenBox broken;
  GlobalStore withoutKeys{dataDir, log, broken};
  withoutKeys.loadGlobal();
  // Differs from a newly entered key, which is refused when it cannot be protected. This key was
  // already in the clear in the file, so refusing would block every other change and dropping it
  // would lose it; it is written back unchanged.
  ASSERT_TRUE(withoutKeys.updateGlobal([](Global& g) {
    g.alert.enabled = true;
    return Result<void>();
  }));
  EXPECT_EQ(fileJson()["ai"]["apiKey"], "sk-old-plain");
  EXPECT_EQ(withoutKeys.getGlobal()->ai.apiKey, "sk-old-plain");
}

TEST_F(GlobalStoreTest, KeyStoredInTheClearIsProtectedAtTheNextWrite) {
  test::writeText(file, R"({"ai":{"baseURL":"https://api.x.com","apiKey":"sk-old-plain"}})");
  store.loadGlobal();
  EXPECT_EQ(store.getGlobal()->ai.apiKey, "sk-old-plain");
  EXPECT_NE(test::readText(file).find("sk-old-plain"), std::string::npos);  // untouched by a load

  // Any update rewrites the whole file, so changing the delay is enough to get the old key
  // protected. Loading alone leaves the file as it was.
  ASSERT_TRUE(store.updateGlobal([](Global& g) {
    g.alert.delayMin = 10;
    return Result<void>();
  }));
  EXPECT_EQ(test::readText(file).find("sk-old-plain"), std::string::npos);
  auto stored = fileJson()["ai"]["apiKey"].get<std::string>();
  EXPECT_EQ(*secrets->unprotect(stored), "sk-old-plain");

  GlobalStore reloaded{dataDir, log, *secrets};
  reloaded.loadGlobal();
  EXPECT_EQ(reloaded.getGlobal()->ai.apiKey, "sk-old-plain");
}

TEST_F(GlobalStoreTest, ConcurrentUpdatesLoseNoChange) {
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::atomic<int> failures = 0;
  std::vector<std::jthread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Gives every update its own number: thread 0 adds 1 to 25, thread 7 adds 176 to 200.
        // Without repeats or zeros normalising drops nothing, so a shorter list can only mean a
        // lost update.
        std::int64_t qq = 1 + t * kEach + i;
        auto r = store.updateGlobal([qq](Global& g) {
          g.blacklist.push_back({.qq = qq, .reason = "", .addedAt = 0});
          return Result<void>();
        });
        if (!r) ++failures;
        // Readers run alongside and always see a whole snapshot.
        if (store.getGlobal()->blacklist.empty()) ++failures;
      }
    });
  }
  // Destroying a jthread joins it, so all writers have finished before the counts are read.
  writers.clear();
  EXPECT_EQ(failures, 0);
  // 8 threads with 25 updates each make 200 entries. The reloaded store must show the same number,
  // so no write may have put an older state over a newer one on disk.
  EXPECT_EQ(store.getGlobal()->blacklist.size(), std::size_t{kThreads * kEach});
  GlobalStore reloaded{dataDir, log, *secrets};
  reloaded.loadGlobal();
  EXPECT_EQ(reloaded.getGlobal()->blacklist.size(), std::size_t{kThreads * kEach});
}

}  // namespace
}  // namespace bw
