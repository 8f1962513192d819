// The installer's rules that need no system: its command line, its default
// folder, the trailer of its cargo, the reading of the engine's archive and the
// cmd line of its self-deletion. A table per rule; run under wine, exit code 0
// when every case holds.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "setup/archive.hpp"
#include "setup/options.hpp"
#include "setup/payload_layout.hpp"
#include "setup/self_delete.hpp"

namespace {

using namespace bw::setup;
using bw::Result;

int failures = 0;

void check(bool ok, const char* rule, int row) {
  if (ok) return;
  std::printf("FAIL %s, case %d\n", rule, row);
  ++failures;
}

void commandLine() {
  struct Case {
    std::wstring program;
    std::vector<std::wstring> args;
    bool silent, uninstall;
    std::wstring folder;
  };
  const Case cases[] = {
      {L"C:\\dl\\setup.exe", {}, false, false, L""},
      {L"C:\\dl\\setup.exe", {L"/s"}, true, false, L""},
      {L"C:\\dl\\setup.exe", {L"/S", L"/D=C:\\a b\\中文"}, true, false, L"C:\\a b\\中文"},
      // Only the whole argument counts, in any case.
      {L"C:\\dl\\setup.exe", {L"/Silent", L"/SS", L"S"}, false, false, L""},
      // A later folder wins; surrounding quotes go, also the one left by a
      // trailing backslash before the closing quote ("C:\x\" arrives as C:\x").
      {L"setup.exe", {L"/D=C:\\one", L"/d=\"C:\\two\""}, false, false, L"C:\\two"},
      {L"setup.exe", {L"/D=C:\\x\""}, false, false, L"C:\\x"},
      // An empty folder keeps the default, and does not undo an earlier one.
      {L"setup.exe", {L"/D=C:\\one", L"/D=", L"/D=\"\""}, false, false, L"C:\\one"},
      {L"setup.exe", {L"/UNINSTALL", L"/S"}, true, true, L""},
      // "/uninstall" counts only as the first argument.
      {L"setup.exe", {L"/S", L"/uninstall"}, true, false, L""},
      {L"C:\\Program\\UnInstall.EXE", {}, false, true, L""},
      {L"C:/Program/uninstall.exe", {L"/S"}, true, true, L""},
      {L"C:\\uninstall.exe\\setup.exe", {}, false, false, L""},
      {L"my-uninstall.exe", {}, false, false, L""},
  };
  int row = 0;
  for (const auto& c : cases) {
    auto options = parseOptions(c.program, c.args);
    check(options.silent == c.silent && options.uninstall == c.uninstall &&
              options.folder == c.folder,
          "command line", row++);
  }
}

void defaultFolder() {
  struct Case {
    std::wstring localAppData, userProfile, folder;
  };
  const Case cases[] = {
      {L"C:\\Users\\张三\\AppData\\Local", L"C:\\Users\\张三",
       L"C:\\Users\\张三\\AppData\\Local\\Programs\\Brasswick"},
      {L"", L"C:\\Users\\a b", L"C:\\Users\\a b\\AppData\\Local\\Programs\\Brasswick"},
  };
  int row = 0;
  for (const auto& c : cases) {
    check(defaultInstallFolder(c.localAppData, c.userProfile) == c.folder, "default folder", row++);
  }
}

void selfDelete() {
  struct Case {
    std::wstring folder, command;
  };
  const Case cases[] = {
      {L"C:\\Users\\张三\\Programs\\Brass wick",
       L"cmd /c \"ping -n 3 127.0.0.1 >nul & del /f /q \"C:\\Users\\张三\\Programs\\Brass "
       L"wick\\uninstall.exe\" & rmdir \"C:\\Users\\张三\\Programs\\Brass wick\"\""},
      // Inside the quotes cmd takes these as text.
      {L"C:\\a&b^c(d)!e",
       L"cmd /c \"ping -n 3 127.0.0.1 >nul & del /f /q "
       L"\"C:\\a&b^c(d)!e\\uninstall.exe\" & rmdir \"C:\\a&b^c(d)!e\"\""},
      // These it would act on: no command at all.
      {L"C:\\a%PATH%b", L""},
      {L"C:\\a\" & calc & \"b", L""},
      {L"C:\\a\r\ncalc", L""},
      {L"", L""},
  };
  int row = 0;
  for (const auto& c : cases) {
    check(selfDeleteCommand(c.folder + L"\\uninstall.exe", c.folder) == c.command, "self-delete",
          row++);
  }
}

void trailer() {
  struct Case {
    std::string trailer;
    std::uint64_t fileSize;
    bool ok;
    std::uint64_t iconOffset, programOffset, engineOffset;
  };
  const std::string good = "BRWKSETUP2 000000000000000100 000000000000001000 000000000000010000";
  constexpr std::uint64_t kSize = 67;
  constexpr std::uint64_t kBig = 999999999999999999ull;
  const Case cases[] = {
      {good, 20000, true, 20000 - kSize - 11100, 20000 - kSize - 11000, 20000 - kSize - 10000},
      {good, kSize + 11100, true, 0, 100, 1100},
      {good, kSize + 11099, false, 0, 0, 0},  // sizes larger than the file
      // The form without the engine is not taken.
      {"BRWKSETUP1 000000000000000100 000000000000001000", 20000, false, 0, 0, 0},
      {"BRWKSETUP1 000000000000000100 000000000000001000 000000000000010000", 20000, false, 0, 0,
       0},
      {"BRWKSETUP2 00000000000000010x 000000000000001000 000000000000010000", 20000, false, 0, 0,
       0},
      {"BRWKSETUP2 000000000000000100 000000000000001000 -00000000000010000", 20000, false, 0, 0,
       0},
      {"BRWKSETUP2 000000000000000100 000000000000001000_000000000000010000", 20000, false, 0, 0,
       0},
      {good.substr(1), 20000, false, 0, 0, 0},
      {"BRWKSETUP2 999999999999999999 999999999999999999 999999999999999999", ~0ull, true,
       ~0ull - kSize - 3 * kBig, ~0ull - kSize - 2 * kBig, ~0ull - kSize - kBig},
  };
  int row = 0;
  for (const auto& c : cases) {
    auto layout = parseTrailer(c.trailer, c.fileSize);
    check(layout.has_value() == c.ok && (!c.ok || (layout->iconOffset == c.iconOffset &&
                                                   layout->programOffset == c.programOffset &&
                                                   layout->engineOffset == c.engineOffset)),
          "trailer", row++);
  }
}

// A tar header block as GNU tar writes it.
std::string tarHeader(const std::string& name, std::size_t size, char type) {
  std::string block(512, '\0');
  block.replace(0, std::min<std::size_t>(name.size(), 100), name.substr(0, 100));
  std::snprintf(block.data() + 100, 8, "%07o", 0644);
  std::snprintf(block.data() + 124, 12, "%011zo", size);
  block[156] = type;
  block.replace(257, 8, std::string("ustar  \0", 8));
  block.replace(148, 8, std::string(8, ' '));
  unsigned sum = 0;
  for (char c : block) sum += static_cast<unsigned char>(c);
  std::snprintf(block.data() + 148, 8, "%06o", sum);
  return block;
}

std::string tarEntry(const std::string& name, const std::string& data, char type = '0') {
  std::string entry = tarHeader(name, data.size(), type) + data;
  entry.resize((entry.size() + 511) / 512 * 512, '\0');
  return entry;
}

std::string tarFile(const std::string& name, const std::string& data) {
  if (name.size() <= 100) return tarEntry(name, data);
  return tarEntry("././@LongLink", name + '\0', 'L') + tarEntry(name, data);
}

const std::string kTarEnd(1024, '\0');

// Writes down what the reader hands over, one line per entry.
class Recorder final : public ArchiveSink {
 public:
  std::string seen;
  Result<> folder(const std::string& path) override {
    seen += "folder " + path + "\n";
    return {};
  }
  Result<> beginFile(const std::string& path, std::uint64_t size) override {
    seen += "file " + path + " " + std::to_string(size) + ":";
    return {};
  }
  Result<> data(std::span<const char> bytes) override {
    seen.append(bytes.data(), bytes.size());
    return {};
  }
  Result<> endFile() override {
    seen += "\n";
    return {};
  }
};

void archive() {
  const std::string longName = "node_modules/" + std::string(120, 'a') + "/中文 名.js";
  const std::string big(1300, 'x');
  const std::string good = tarEntry("src/", "", '5') + tarFile("src/main.js", "main") +
                           tarFile("empty", "") + tarFile(longName, "long") +
                           tarFile("node.exe", big) + kTarEnd + std::string(8192, '\0');
  const std::string goodSeen = "folder src\nfile src/main.js 4:main\nfile empty 0:\nfile " +
                               longName + " 4:long\nfile node.exe 1300:" + big + "\n";
  std::string badChecksum = tarFile("a.js", "x") + kTarEnd;
  badChecksum[150] ^= 1;
  struct Case {
    std::string bytes;
    bool ok;
    std::string seen;  // what came out before the end or the error
  };
  const Case cases[] = {
      {good, true, goodSeen},
      {good.substr(0, 5 * 512), false, "folder src\nfile src/main.js 4:main\nfile empty 0:\n"},
      {good.substr(0, good.size() - 8192 - 1024), false, goodSeen},  // no end marker
      {tarFile("a.js", "x") + kTarEnd + "x", false, "file a.js 1:x\n"},
      {badChecksum, false, ""},
      {tarFile("../evil.js", "x") + kTarEnd, false, ""},
      {tarFile("/evil.js", "x") + kTarEnd, false, ""},
      {tarFile("src/../../evil.js", "x") + kTarEnd, false, ""},
      {tarFile("C:evil.js", "x") + kTarEnd, false, ""},
      {tarFile("a\\evil.js", "x") + kTarEnd, false, ""},
      {tarFile("./a.js", "x") + kTarEnd, false, ""},
      {tarEntry("link", "", '2') + kTarEnd, false, ""},
      {tarEntry("././@LongLink", std::string("x\0", 2), 'L') + kTarEnd, false, ""},
  };
  int row = 0;
  for (const auto& c : cases) {
    // Whole, and in pieces that split headers and data anywhere.
    for (std::size_t piece : {c.bytes.size(), std::size_t{1}, std::size_t{333}}) {
      Recorder recorder;
      ArchiveReader reader(recorder);
      Result<> result;
      for (std::size_t at = 0; result && at < c.bytes.size(); at += piece) {
        result = reader.feed(std::string_view(c.bytes).substr(at, piece));
      }
      if (result) result = reader.finish();
      check(result.has_value() == c.ok && recorder.seen == c.seen, "archive", row);
    }
    ++row;
  }
}

}  // namespace

int wmain() {
  commandLine();
  defaultFolder();
  selfDelete();
  trailer();
  archive();
  std::printf(failures ? "setup_unit_tests: %d failed\n" : "setup_unit_tests: all passed\n",
              failures);
  return failures ? 1 : 0;
}
