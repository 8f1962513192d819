// Stand-in for Brasswick.exe in the installer's tests: a tray window of the real
// class that answers the quit message the way the program does (it ends), and
// leaves marks beside its file so the test can see both: "stand-in-running" once
// the window exists, "stand-in-quit" when the quit message came, holding the size
// its program file had at that moment (an installer that replaced the file
// before asking would show in it).
#include <windows.h>

#include <string>

namespace {

constexpr UINT kQuitMessage = WM_APP + 3;

std::wstring besideSelf(const wchar_t* name) {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path.substr(0, path.find_last_of(L'\\') + 1) + name;
}

void mark(const wchar_t* name, const std::string& text) {
  HANDLE file = CreateFileW(besideSelf(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
}

std::string programSize() {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(besideSelf(L"Brasswick.exe").c_str(), GetFileExInfoStandard, &data)) {
    return "missing";
  }
  return std::to_string((static_cast<unsigned long long>(data.nFileSizeHigh) << 32) |
                        data.nFileSizeLow);
}

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kQuitMessage) {
    mark(L"stand-in-quit", programSize());
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = windowProc;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = L"BRWKTrayWnd";
  RegisterClassExW(&windowClass);
  if (!CreateWindowExW(0, L"BRWKTrayWnd", L"Brasswick", 0, 0, 0, 0, 0, nullptr, nullptr, instance,
                       nullptr)) {
    return 1;
  }
  mark(L"stand-in-running", "");
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  return 0;
}
