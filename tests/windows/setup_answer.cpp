// Answers the installer's message boxes in its tests, the way a user would:
//   setup_answer.exe LOG ANSWER...    ANSWER: yes, no or ok, one per dialog in turn,
//                                     or "late-" and one of them
// For each answer it waits (up to 20 s) for a new message box, appends its title
// and text to LOG as one UTF-8 line "title|text" (line breaks written as "\n"),
// and presses the button, a "late-" answer only after 4 s (a user who reads the
// message). Exit code 1 when a dialog did not come.
#include <windows.h>

#include <set>
#include <string>

namespace {

struct Search {
  const std::set<HWND>* seen;
  HWND found = nullptr;
};

BOOL CALLBACK findDialog(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<Search*>(param);
  wchar_t name[16] = {};
  GetClassNameW(window, name, 16);
  if (std::wstring(name) != L"#32770" || !IsWindowVisible(window) ||
      search->seen->contains(window)) {
    return TRUE;
  }
  search->found = window;
  return FALSE;
}

std::wstring text(HWND window) {
  std::wstring buffer(4096, L'\0');
  buffer.resize(GetWindowTextW(window, buffer.data(), static_cast<int>(buffer.size())));
  return buffer;
}

std::string utf8(const std::wstring& wide) {
  std::string out(wide.size() * 4, '\0');
  out.resize(WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(),
                                 static_cast<int>(out.size()), nullptr, nullptr));
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  std::set<HWND> seen;
  for (int i = 2; i < argc; ++i) {
    Search search{&seen};
    for (int wait = 0; wait < 200 && !search.found; ++wait) {
      Sleep(100);
      EnumWindows(findDialog, reinterpret_cast<LPARAM>(&search));
    }
    if (!search.found) return 1;
    HWND dialog = search.found;
    seen.insert(dialog);
    // The text of a message box is its static control 0xFFFF.
    std::wstring message = text(GetDlgItem(dialog, 0xFFFF));
    std::wstring line = text(dialog) + L"|";
    for (wchar_t c : message) {
      if (c == L'\r') continue;
      line += c == L'\n' ? std::wstring(L"\\n") : std::wstring(1, c);
    }
    line += L"\n";
    HANDLE log = CreateFileW(argv[1], FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    std::string bytes = utf8(line);
    DWORD written = 0;
    WriteFile(log, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(log);
    std::wstring answer = argv[i];
    if (answer.starts_with(L"late-")) {
      Sleep(4000);
      answer.erase(0, 5);
    }
    int button = answer == L"yes" ? IDYES : answer == L"no" ? IDNO : IDOK;
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), 0);
    for (int wait = 0; wait < 100 && IsWindow(dialog); ++wait) Sleep(50);
  }
  return 0;
}
