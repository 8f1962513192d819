// The desktop shell on Windows: the tray icon with its menu, kept by a hidden
// window of class "BRWKTrayWnd" on a thread of its own, which also takes the
// show-panel message of a later start and the quit message of the installer;
// and the panel window, which (until a web view is built in) is an app-mode
// Edge or Chrome window with its own profile in the data folder's "window"
// subfolder, else a tab of the default browser.
#include <windows.h>

#include <shellapi.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <thread>

#include "core/mutex.hpp"
#include "desktop/autostart.hpp"
#include "desktop/panel_window.hpp"
#include "desktop/windows/app_icon.hpp"
#include "desktop/windows/embedded_view.hpp"
#include "desktop/windows/spawn.hpp"
#include "desktop/windows/tray_protocol.hpp"
#include "winx/instance.hpp"
#include "winx/shell.hpp"
#include "winx/text.hpp"

namespace bw::desktop {

namespace {

constexpr UINT kTrayCallback = WM_USER + 1;
constexpr UINT kTrayIconId = 1;
constexpr UINT_PTR kCommandOpen = 1;
constexpr UINT_PTR kCommandAutostart = 2;
constexpr UINT_PTR kCommandQuit = 3;

struct TrayText {
  std::string_view zh;
  std::string_view en;
};
constexpr TrayText kRunningTip{"（运行中，点击打开）", " (running — click to open)"};
constexpr TrayText kOpenItem{"打开面板", "Open panel"};
constexpr TrayText kAutostartItem{"开机自动启动", "Start with Windows"};
constexpr TrayText kQuitItem{"退出", "Quit"};
constexpr TrayText kQuitQuestion{
    "退出后，定时通知、自动回复、入群审核都会停止。\n\n确定退出吗？\n"
    "（只是想关掉窗口的话，直接点窗口右上角的 × 就行，程序会继续在后台运行）",
    "After quitting, scheduled notices, auto-replies and join approval will stop.\n\nQuit now?\n"
    "(To just close the window, click the × at its top right — the app keeps running in the "
    "background.)"};

// An icon of size x size pixels from the program's built-in images.
HICON makeIcon(int size) {
  auto image = appIconImage(size);
  HICON icon =
      CreateIconFromResourceEx(const_cast<PBYTE>(image.data()), static_cast<DWORD>(image.size()),
                               TRUE, 0x00030000, size, size, LR_DEFAULTCOLOR);
  return icon != nullptr ? icon : LoadIconW(nullptr, IDI_APPLICATION);
}

std::wstring wide(std::string_view text) { return winx::widen(text).value_or(std::wstring()); }

std::wstring environmentValue(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(name, value.data(), n);
  value.resize(n);
  return value;
}

// The first installed Edge or Chrome; an unset variable leaves its path
// relative to the current folder.
std::optional<std::filesystem::path> findBrowser() {
  struct Place {
    const wchar_t* variable;
    const wchar_t* rest;
  };
  constexpr Place kPlaces[] = {
      {L"ProgramFiles(x86)", L"\\Microsoft\\Edge\\Application\\msedge.exe"},
      {L"ProgramFiles", L"\\Microsoft\\Edge\\Application\\msedge.exe"},
      {L"ProgramFiles", L"\\Google\\Chrome\\Application\\chrome.exe"},
      {L"ProgramFiles(x86)", L"\\Google\\Chrome\\Application\\chrome.exe"},
      {L"LocalAppData", L"\\Google\\Chrome\\Application\\chrome.exe"},
  };
  for (const Place& place : kPlaces) {
    std::filesystem::path candidate = environmentValue(place.variable) + place.rest;
    DWORD attributes = GetFileAttributesW(candidate.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
      return candidate;
  }
  return std::nullopt;
}

class WindowsPanelWindow final : public PanelWindow {
 public:
  explicit WindowsPanelWindow(PanelWindowContext context) : context_(std::move(context)) {}

  ~WindowsPanelWindow() override {
    if (HWND tray = trayWindow_.load()) PostMessageW(tray, WM_CLOSE, 0, 0);
    if (trayThread_.joinable()) trayThread_.join();
  }

  void startUI(std::string url, bool background) override {
    {
      MutexLock g(mu_);
      url_ = std::move(url);
    }
    std::latch ready(1);
    trayThread_ = std::thread([this, &ready] { trayLoop(ready); });
    ready.wait();
    if (!background) openWindow();
  }

  void openWindow() override {
    std::string url;
    {
      MutexLock g(mu_);
      url = url_;
    }
    if (url.empty() || openEmbeddedView(url)) return;
    openFallbackWindow(url);
  }

 private:
  std::string tr(const TrayText& text) const {
    return std::string(context_.language() == "en" ? text.en : text.zh);
  }

  // An app-mode browser window already open is brought forward; else one is
  // started; else the default browser opens the panel. A second request while
  // one is under way is dropped.
  void openFallbackWindow(const std::string& url) {
    std::unique_lock token(fallbackMu_, std::try_to_lock);
    if (!token.owns_lock()) return;
    if (winx::FocusWindow("Chrome_WidgetWin_1", "Brasswick")) return;
    auto browser = findBrowser();
    if (!browser) {
      context_.log.say("", "没有找到 Edge 或 Chrome 浏览器，已用默认浏览器打开面板");
      winx::Open(url);
      return;
    }
    std::filesystem::path profile = context_.dataDir / "window";
    std::vector<std::string> args{
        "--app=" + url,
        "--user-data-dir=" + winx::narrow(profile.native()),
        "--window-size=1360,880",
        "--lang=zh-CN",
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-sync",
        "--disable-features=Translate,TranslateUI,msEdgeTranslate,msEdgeShoppingUI,"
        "msEdgeCollections"};
    STARTUPINFOW startup{};
    auto started = spawnProcess(*browser, args, {}, startup, false);
    if (!started) {
      context_.log.say("", "无法启动浏览器 {}：{}，已用默认浏览器打开面板",
                       winx::narrow(browser->native()), started.error());
      winx::Open(url);
      return;
    }
    CloseHandle(started->hThread);
    CloseHandle(started->hProcess);
  }

  void trayLoop(std::latch& ready) {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    icon_ = makeIcon(32);
    taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
    std::wstring className = wide(kTrayWindowClass);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = &WindowsPanelWindow::windowProc;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = className.c_str();
    RegisterClassExW(&windowClass);
    HWND tray = CreateWindowExW(0, className.c_str(), L"Brasswick", 0, 0, 0, 0, 0, nullptr, nullptr,
                                instance, this);
    if (tray == nullptr) {
      context_.log.say("", "托盘窗口创建失败：{}", systemErrorText(GetLastError()));
      ready.count_down();
      return;
    }
    trayWindow_ = tray;
    addTrayIcon(tray);
    ready.count_down();
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }

  NOTIFYICONDATAW iconRecord(HWND tray) const {
    NOTIFYICONDATAW record{};
    record.cbSize = sizeof record;
    record.hWnd = tray;
    record.uID = kTrayIconId;
    return record;
  }

  void addTrayIcon(HWND tray) {
    NOTIFYICONDATAW record = iconRecord(tray);
    record.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    record.uCallbackMessage = kTrayCallback;
    record.hIcon = icon_;
    std::wstring tip = wide("Brasswick" + tr(kRunningTip));
    tip.resize(std::min<std::size_t>(tip.size(), std::size(record.szTip) - 1));
    std::copy(tip.begin(), tip.end(), record.szTip);
    Shell_NotifyIconW(NIM_ADD, &record);
  }

  void removeTrayIcon(HWND tray) {
    NOTIFYICONDATAW record = iconRecord(tray);
    Shell_NotifyIconW(NIM_DELETE, &record);
  }

  void quitApp(HWND tray) {
    removeTrayIcon(tray);
    context_.quit();
  }

  void trayMenu(HWND tray) {
    HMENU menu = CreatePopupMenu();
    if (menu == nullptr) return;
    bool autostart = autostartEnabled();
    AppendMenuW(menu, MF_STRING, kCommandOpen, wide(tr(kOpenItem)).c_str());
    AppendMenuW(menu, MF_STRING | (autostart ? MF_CHECKED : MF_UNCHECKED), kCommandAutostart,
                wide(tr(kAutostartItem)).c_str());
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, kCommandQuit, wide(tr(kQuitItem)).c_str());
    POINT cursor{};
    GetCursorPos(&cursor);
    // In the foreground, the menu closes when the user clicks elsewhere.
    SetForegroundWindow(tray);
    UINT_PTR command =
        TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, cursor.x, cursor.y, 0, tray, nullptr);
    PostMessageW(tray, WM_NULL, 0, 0);
    DestroyMenu(menu);
    switch (command) {
      case kCommandOpen:
        openWindow();
        break;
      case kCommandAutostart:
        // Read again: the panel may have changed it while the menu was open.
        if (auto set = autostartSet(!autostartEnabled()); !set)
          context_.log.say("", "开机自动启动设置失败：{}", set.error());
        break;
      case kCommandQuit:
        if (winx::MsgBox("Brasswick", tr(kQuitQuestion), MB_YESNO | MB_ICONQUESTION) == IDYES)
          quitApp(tray);
        break;
      default:
        break;
    }
  }

  LRESULT handle(HWND tray, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kTrayCallback) {
      switch (LOWORD(lParam)) {
        case WM_LBUTTONUP:
        case WM_LBUTTONDBLCLK:
          openWindow();
          break;
        case WM_RBUTTONUP:
          trayMenu(tray);
          break;
        default:
          break;
      }
      return 0;
    }
    if (message == kShowPanelMessage) {
      openWindow();
      return 0;
    }
    if (message == kQuitMessage) {
      quitApp(tray);
      return 0;
    }
    if (message == taskbarCreated_ && taskbarCreated_ != 0) {
      addTrayIcon(tray);
      return 0;
    }
    if (message == WM_DESTROY) {
      removeTrayIcon(tray);
      trayWindow_ = nullptr;
      PostQuitMessage(0);
      return 0;
    }
    return DefWindowProcW(tray, message, wParam, lParam);
  }

  static LRESULT CALLBACK windowProc(HWND tray, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
      SetWindowLongPtrW(tray, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<WindowsPanelWindow*>(GetWindowLongPtrW(tray, GWLP_USERDATA));
    if (self == nullptr) return DefWindowProcW(tray, message, wParam, lParam);
    return self->handle(tray, message, wParam, lParam);
  }

  const PanelWindowContext context_;
  Mutex mu_;
  std::string url_ BW_GUARDED_BY(mu_);  // the start link, a credential: never logged
  std::mutex fallbackMu_;               // held while a fallback opening is under way
  std::thread trayThread_;              // runs trayLoop; started by startUI
  std::atomic<HWND> trayWindow_ = nullptr;
  HICON icon_ = nullptr;     // tray thread only
  UINT taskbarCreated_ = 0;  // tray thread only
};

}  // namespace

std::unique_ptr<PanelWindow> makePanelWindow(PanelWindowContext context) {
  return std::make_unique<WindowsPanelWindow>(std::move(context));
}

}  // namespace bw::desktop
