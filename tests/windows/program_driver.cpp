// Plays the user and the system around the installed program in its tests
// under wine (tests/windows/program_test.sh):
//   program_driver.exe --tray open|autostart|quit [yes|no]
//       opens the tray icon's menu as a right click does and picks the item;
//       for quit, answers the confirmation and prints its text
//   program_driver.exe --answer ok|yes|no    answers the next message box (up to
//                                            20 s) and prints "title|text"
//   program_driver.exe --engine-pid          prints the process id of a running
//                                            node.exe, 0 when there is none
//   program_driver.exe --kill PID            ends that process (exit code 1)
//   program_driver.exe --crashed PID EVENT   as the system's debugger (AeDebug):
//                                            appends the crashed program's name to
//                                            C:\crashes.txt and ends it at once
// Copied as msedge.exe it stands in for the browser: it appends its arguments,
// one a line, to msedge-args.txt beside itself and ends.
// Output is UTF-8; exit code 1 when what it was to act on did not come.
#include <windows.h>

#include <tlhelp32.h>

#include <cstdio>
#include <string>

namespace {

constexpr UINT kTrayCallback = WM_USER + 1;

std::string utf8(const std::wstring& wide) {
  std::string out(wide.size() * 4, '\0');
  out.resize(WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(),
                                 static_cast<int>(out.size()), nullptr, nullptr));
  return out;
}

std::wstring windowText(HWND window) {
  std::wstring buffer(4096, L'\0');
  buffer.resize(GetWindowTextW(window, buffer.data(), static_cast<int>(buffer.size())));
  return buffer;
}

struct Search {
  const wchar_t* className;
  HWND found = nullptr;
};

BOOL CALLBACK findVisible(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<Search*>(param);
  wchar_t name[64] = {};
  GetClassNameW(window, name, 64);
  if (std::wstring(name) != search->className || !IsWindowVisible(window)) return TRUE;
  search->found = window;
  return FALSE;
}

// A visible top-level window of the class, waited for up to 20 s.
HWND waitForWindow(const wchar_t* className) {
  Search search{className};
  for (int wait = 0; wait < 200 && !search.found; ++wait) {
    EnumWindows(findVisible, reinterpret_cast<LPARAM>(&search));
    if (!search.found) Sleep(100);
  }
  return search.found;
}

int answerBox(const std::wstring& answer) {
  HWND box = waitForWindow(L"#32770");
  if (box == nullptr) return 1;
  // The text of a message box is its static control 0xFFFF.
  std::wstring line = windowText(box) + L"|";
  for (wchar_t c : windowText(GetDlgItem(box, 0xFFFF))) {
    if (c != L'\r') line += c == L'\n' ? std::wstring(L"\\n") : std::wstring(1, c);
  }
  std::printf("%s\n", utf8(line).c_str());
  std::fflush(stdout);
  int button = answer == L"yes" ? IDYES : answer == L"no" ? IDNO : IDOK;
  PostMessageW(box, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), 0);
  for (int wait = 0; wait < 100 && IsWindow(box); ++wait) Sleep(50);
  return 0;
}

int trayItem(const std::wstring& item, const std::wstring& answer) {
  // The program answers on its port a moment before its tray is up.
  HWND tray = nullptr;
  for (int wait = 0; wait < 200 && tray == nullptr; ++wait) {
    tray = FindWindowW(L"BRWKTrayWnd", nullptr);
    if (tray == nullptr) Sleep(100);
  }
  if (tray == nullptr) return 1;
  PostMessageW(tray, kTrayCallback, 1, WM_RBUTTONUP);
  HWND menu = waitForWindow(L"#32768");
  if (menu == nullptr) return 1;
  // The items in order: open, autostart, a separator, quit; the keys walk
  // them as a user's would.
  int downs = item == L"open" ? 1 : item == L"autostart" ? 2 : 3;
  for (int i = 0; i < downs; ++i) {
    PostMessageW(menu, WM_KEYDOWN, VK_DOWN, 0);
    Sleep(100);
  }
  PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
  for (int wait = 0; wait < 100 && IsWindowVisible(menu); ++wait) Sleep(50);
  if (item == L"quit") return answerBox(answer);
  return 0;
}

DWORD enginePid() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  DWORD pid = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more && pid == 0;
       more = Process32NextW(snapshot, &entry)) {
    if (lstrcmpiW(entry.szExeFile, L"node.exe") != 0) continue;
    // One that is ending may still be listed.
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, entry.th32ProcessID);
    if (process == nullptr) continue;
    if (WaitForSingleObject(process, 0) == WAIT_TIMEOUT) pid = entry.th32ProcessID;
    CloseHandle(process);
  }
  CloseHandle(snapshot);
  return pid;
}

int kill(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
  if (process == nullptr) return 1;
  bool ended = TerminateProcess(process, 1);
  CloseHandle(process);
  return ended ? 0 : 1;
}

// The name of a running process' program file, "?" when there is none.
std::wstring processName(DWORD pid) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return L"?";
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  std::wstring name = L"?";
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == pid) name = entry.szExeFile;
  }
  CloseHandle(snapshot);
  return name;
}

void appendLine(const wchar_t* file, const std::string& line) {
  HANDLE handle = CreateFileW(file, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(handle, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(handle);
}

// A crash is written down and the crashed process ended, rather than held
// for a debugger.
int recordCrash(DWORD pid, HANDLE debuggerEvent) {
  appendLine(L"C:\\crashes.txt", utf8(processName(pid)) + "\n");
  SetEvent(debuggerEvent);
  CloseHandle(debuggerEvent);
  return kill(pid);
}

// The stand-in browser.
int recordArguments(int argc, wchar_t** argv) {
  std::wstring self(MAX_PATH, L'\0');
  self.resize(GetModuleFileNameW(nullptr, self.data(), MAX_PATH));
  std::wstring log = self.substr(0, self.find_last_of(L'\\') + 1) + L"msedge-args.txt";
  std::string lines;
  for (int i = 1; i < argc; ++i) lines += utf8(argv[i]) + "\n";
  HANDLE file = CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  WriteFile(file, lines.data(), static_cast<DWORD>(lines.size()), &written, nullptr);
  CloseHandle(file);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring self = argv[0];
  auto name = self.substr(self.find_last_of(L"\\/") + 1);
  if (lstrcmpiW(name.c_str(), L"msedge.exe") == 0) return recordArguments(argc, argv);
  std::wstring mode = argc >= 2 ? argv[1] : L"";
  std::wstring arg = argc >= 3 ? argv[2] : L"";
  if (mode == L"--tray" && argc >= 3) return trayItem(arg, argc >= 4 ? argv[3] : L"no");
  if (mode == L"--answer" && argc >= 3) return answerBox(arg);
  if (mode == L"--engine-pid") {
    std::printf("%lu\n", enginePid());
    return 0;
  }
  if (mode == L"--kill" && argc >= 3) return kill(std::wcstoul(arg.c_str(), nullptr, 10));
  if (mode == L"--crashed" && argc >= 4) {
    return recordCrash(std::wcstoul(arg.c_str(), nullptr, 10),
                       reinterpret_cast<HANDLE>(std::wcstoull(argv[3], nullptr, 10)));
  }
  std::fprintf(stderr, "program_driver: unknown arguments\n");
  return 2;
}
