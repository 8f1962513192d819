// The installer's rules that need no system: its command line, its default
// folder, the trailer of its cargo and the cmd line of its self-deletion. A
// table per rule; run under wine, exit code 0 when every case holds.
#include <cstdio>
#include <string>
#include <vector>

#include "setup/options.hpp"
#include "setup/payload_layout.hpp"
#include "setup/self_delete.hpp"

namespace {

using namespace bw::setup;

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
    std::uint64_t iconOffset, programOffset;
  };
  const std::string good = "BRWKSETUP1 000000000000000100 000000000000001000";
  const Case cases[] = {
      {good, 5000, true, 5000 - 48 - 1000 - 100, 5000 - 48 - 1000},
      {good, 48 + 1100, true, 0, 100},
      {good, 48 + 1099, false, 0, 0},  // sizes larger than the file
      {"BRWKSETUP2 000000000000000100 000000000000001000", 5000, false, 0, 0},
      {"BRWKSETUP1 00000000000000010x 000000000000001000", 5000, false, 0, 0},
      {"BRWKSETUP1 -00000000000000100 000000000000001000", 5000, false, 0, 0},
      {"BRWKSETUP1_000000000000000100 000000000000001000", 5000, false, 0, 0},
      {good.substr(1), 5000, false, 0, 0},
      {"BRWKSETUP1 999999999999999999 999999999999999999", ~0ull, true,
       ~0ull - 48 - 2 * 999999999999999999ull, ~0ull - 48 - 999999999999999999ull},
  };
  int row = 0;
  for (const auto& c : cases) {
    auto layout = parseTrailer(c.trailer, c.fileSize);
    check(layout.has_value() == c.ok && (!c.ok || (layout->iconOffset == c.iconOffset &&
                                                   layout->programOffset == c.programOffset)),
          "trailer", row++);
  }
}

}  // namespace

int wmain() {
  commandLine();
  defaultFolder();
  selfDelete();
  trailer();
  std::printf(failures ? "setup_unit_tests: %d failed\n" : "setup_unit_tests: all passed\n",
              failures);
  return failures ? 1 : 0;
}
