#include <windows.h>

#include "winx/instance.hpp"
#include "winx/text.hpp"

namespace bw::winx {

bool AcquireMutex(std::string_view name) {
  auto wide = widen(name);
  if (!wide) return true;
  HANDLE mutex = CreateMutexW(nullptr, FALSE, wide->c_str());
  if (mutex != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
    // A taker that keeps its handle keeps the mutex alive after the holder
    // ends, so a waiting restart would never get it.
    CloseHandle(mutex);
    return false;
  }
  // The holder's handle is never closed: the lock lasts as long as the process.
  return true;
}

WindowHandle FindWindow(std::string_view windowClass) {
  auto wide = widen(windowClass);
  if (!wide) return 0;
  return reinterpret_cast<WindowHandle>(FindWindowW(wide->c_str(), nullptr));
}

namespace {

// The search of FocusWindow, for its enumeration callback.
struct Search {
  std::wstring windowClass;
  std::wstring titlePart;
  HWND found = nullptr;
};
// Points at a local of FocusWindow(), so it is set only while EnumWindows runs.
Search* search = nullptr;

// TRUE goes on to the next window, FALSE ends the enumeration at the first match. The class must
// be equal to the letter; an empty titlePart matches every title, even none. Titles are compared
// by their first 255 characters at most.
BOOL CALLBACK visit(HWND window, LPARAM) {
  if (!IsWindowVisible(window)) return TRUE;
  wchar_t text[256];
  int n = GetClassNameW(window, text, 256);
  if (n <= 0 || std::wstring_view(text, static_cast<std::size_t>(n)) != search->windowClass)
    return TRUE;
  n = GetWindowTextW(window, text, 256);
  if (n < 0) n = 0;
  if (std::wstring_view(text, static_cast<std::size_t>(n)).find(search->titlePart) ==
      std::wstring_view::npos)
    return TRUE;
  search->found = window;
  return FALSE;
}

}  // namespace

bool FocusWindow(std::string_view windowClass, std::string_view titlePart) {
  auto wideClass = widen(windowClass);
  auto wideTitle = widen(titlePart);
  if (!wideClass || !wideTitle) return false;
  Search wanted{*wideClass, *wideTitle};
  search = &wanted;
  EnumWindows(visit, 0);
  search = nullptr;
  if (wanted.found == nullptr) return false;
  if (IsIconic(wanted.found)) ShowWindow(wanted.found, SW_RESTORE);
  // The result is ignored: true from FocusWindow() means the window was found, not that Windows
  // let it come forward.
  SetForegroundWindow(wanted.found);
  return true;
}

}  // namespace bw::winx
