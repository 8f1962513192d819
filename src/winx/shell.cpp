/*
 * Wraps a few shell calls behind UTF-8 text. The simple ones convert their arguments and make a
 * single call; CreateShortcut() drives two COM interfaces of one object, IShellLinkW to describe
 * the link and IPersistFile to write it. Guard objects undo the COM set-up and release the
 * interfaces on each early return.
 */
#include <windows.h>

#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include "winx/shell.hpp"
#include "winx/text.hpp"

namespace bw::winx {

int MsgBox(std::string_view title, std::string_view text, unsigned style) {
  auto wideTitle = widen(title);
  auto wideText = widen(text);
  // Text that cannot be converted is shown as empty, so the box still appears and still gets its
  // answer.
  return MessageBoxW(nullptr, wideText ? wideText->c_str() : L"",
                     wideTitle ? wideTitle->c_str() : L"", style | MB_SETFOREGROUND);
}

void Open(std::string_view target) {
  if (auto wide = widen(target))
    ShellExecuteW(nullptr, L"open", wide->c_str(), nullptr, nullptr, SW_SHOW);
}

std::string SpecialFolder(int csidl) {
  // Windows asks for room for MAX_PATH (260) units here, so 520 is ample.
  wchar_t buffer[520] = {};
  if (FAILED(SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, buffer))) return {};
  return narrow(buffer);
}

namespace {

// COM on this thread for the life of the object.
class ComScope {
 public:
  // Success includes the case where this thread already had COM in the same mode, which still
  // needs its own CoUninitialize. When the thread runs in another mode the call fails, and undoing
  // it would take away a set-up that belongs to the caller.
  ComScope() : ok_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {}
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  ~ComScope() {
    if (ok_) CoUninitialize();
  }

 private:
  bool ok_;
};

// Releases a COM interface on every way out.
template <class T>
struct Released {
  // Public because COM writes the interface straight into it. It must be null at that moment, or
  // the earlier interface would never be released.
  T* p = nullptr;
  Released() = default;
  Released(const Released&) = delete;
  Released& operator=(const Released&) = delete;
  ~Released() {
    if (p != nullptr) p->Release();
  }
};

std::wstring wideOrEmpty(std::string_view text) { return widen(text).value_or(std::wstring()); }

}  // namespace

Result<void> CreateShortcut(std::string_view path, std::string_view target,
                            std::string_view arguments, std::string_view workingFolder,
                            std::string_view description, std::string_view iconPath) {
  // Declared first so that it is destroyed last: both interfaces must be released before COM is
  // shut down on the thread.
  ComScope com;
  Released<IShellLinkW> link;
  HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&link.p));
  // The cast shows the negative HRESULT as its usual code, such as 0x80070005.
  if (FAILED(hr)) return failf("无法创建快捷方式（{:#x}）", static_cast<unsigned long>(hr));
  link.p->SetPath(wideOrEmpty(target).c_str());
  if (!arguments.empty()) link.p->SetArguments(wideOrEmpty(arguments).c_str());
  if (!workingFolder.empty()) link.p->SetWorkingDirectory(wideOrEmpty(workingFolder).c_str());
  if (!description.empty()) link.p->SetDescription(wideOrEmpty(description).c_str());
  // Index 0 picks the first icon in the file.
  if (!iconPath.empty()) link.p->SetIconLocation(wideOrEmpty(iconPath).c_str(), 0);
  Released<IPersistFile> file;
  hr = link.p->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file.p));
  if (FAILED(hr)) return failf("无法保存快捷方式（{:#x}）", static_cast<unsigned long>(hr));
  hr = file.p->Save(wideOrEmpty(path).c_str(), TRUE);
  if (FAILED(hr)) return failf("保存快捷方式失败（{:#x}）", static_cast<unsigned long>(hr));
  return {};
}

}  // namespace bw::winx
