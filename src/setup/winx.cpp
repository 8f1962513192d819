/*
 * Gives the installer UTF-8 versions of the Win32 calls for message boxes, window lookup, the
 * registry, shell folders and shortcuts. Text is widened and checked before it reaches Windows.
 * The registry functions share Key and openKey, both setters end in setValue, and small guard
 * objects release handles and COM interfaces on early returns. Failures come back as an error, an
 * empty value or 0, except that the two delete functions report nothing.
 */
#include "setup/winx.hpp"

#include <shlobj.h>
#include <shobjidl.h>

#include <array>

#include "setup/wide.hpp"

namespace bw::winx {
namespace {

// An open registry key, closed on every way out.
class Key {
 public:
  Key() = default;
  // A copy would close the same handle a second time.
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (key_) RegCloseKey(key_);
  }
  // Meant for a key that is still empty: a handle already held would be overwritten without being
  // closed. Each caller here opens a new Key once.
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// With `create`, a missing key is made, parents included; without it, a missing key is an error.
// Reading and deleting pass false, so they never leave new keys behind.
Result<> openKey(Key& key, std::string_view path, bool create) {
  auto widePath = widen(path);
  if (!widePath) return failf("注册表错误 {}", ERROR_INVALID_PARAMETER);
  LSTATUS status =
      create ? RegCreateKeyExW(HKEY_CURRENT_USER, widePath->c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                               nullptr, key.out(), nullptr)
             : RegOpenKeyExW(HKEY_CURRENT_USER, widePath->c_str(), 0, KEY_ALL_ACCESS, key.out());
  if (status != ERROR_SUCCESS) return failf("注册表错误 {}", status);
  return {};
}

// `size` is in bytes, and `data` must already have the form that `type` calls for.
Result<> setValue(std::string_view path, std::string_view name, DWORD type, const void* data,
                  DWORD size) {
  auto wideName = widen(name);
  if (!wideName) return failf("写注册表失败 {}", ERROR_INVALID_PARAMETER);
  Key key;
  if (auto opened = openKey(key, path, true); !opened) return opened;
  LSTATUS status =
      RegSetValueExW(key.get(), wideName->c_str(), 0, type, static_cast<const BYTE*>(data), size);
  if (status != ERROR_SUCCESS) return failf("写注册表失败 {}", status);
  return {};
}

// Releases a COM interface on every way out.
template <class T>
struct ComRelease {
  T* p = nullptr;
  ~ComRelease() {
    if (p) p->Release();
  }
};

}  // namespace

int MsgBox(std::string_view title, std::string_view text, unsigned flags) {
  auto wideTitle = widen(title);
  auto wideText = widen(text);
  // 0 is no button's value, so a caller that compares with IDYES takes this as a refusal.
  if (!wideTitle || !wideText) return 0;
  return MessageBoxW(nullptr, wideText->c_str(), wideTitle->c_str(), flags | MB_SETFOREGROUND);
}

WindowHandle FindWindow(std::string_view windowClass) {
  auto wideClass = widen(windowClass);
  return wideClass ? reinterpret_cast<WindowHandle>(FindWindowW(wideClass->c_str(), nullptr)) : 0;
}

Result<> RegSetString(std::string_view key, std::string_view name, std::string_view text) {
  auto wide = widen(text);
  if (!wide) return failf("写注册表失败 {}", ERROR_INVALID_PARAMETER);
  // REG_SZ sizes are in bytes and include the terminator: "abc" is stored as (3 + 1) * 2 = 8
  // bytes.
  return setValue(key, name, REG_SZ, wide->c_str(),
                  static_cast<DWORD>((wide->size() + 1) * sizeof(wchar_t)));
}

Result<> RegSetDword(std::string_view key, std::string_view name, std::uint32_t value) {
  DWORD data = value;
  return setValue(key, name, REG_DWORD, &data, sizeof data);
}

std::optional<std::string> RegGetString(std::string_view path, std::string_view name) {
  auto wideName = widen(name);
  Key key;
  if (!wideName || !openKey(key, path, false)) return std::nullopt;
  std::array<wchar_t, 512> buffer{};
  // One unit is held back from the 512, leaving 1022 bytes. As the buffer starts zeroed, the text
  // stays terminated even if the value was stored without a terminator. A larger value makes the
  // query fail, so no cut-off text is returned.
  DWORD size = sizeof(wchar_t) * (buffer.size() - 1);
  if (RegQueryValueExW(key.get(), wideName->c_str(), nullptr, nullptr,
                       reinterpret_cast<BYTE*>(buffer.data()), &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return narrow(buffer.data());
}

void RegDeleteValue(std::string_view path, std::string_view name) {
  auto wideName = widen(name);
  Key key;
  if (wideName && openKey(key, path, false)) RegDeleteValueW(key.get(), wideName->c_str());
}

void RegDeleteKey(std::string_view path) {
  // RegDeleteKeyW removes the key with its values, but refuses a key that still has subkeys.
  if (auto widePath = widen(path)) RegDeleteKeyW(HKEY_CURRENT_USER, widePath->c_str());
}

std::string SpecialFolder(int csidl) {
  std::array<wchar_t, 520> buffer{};
  // The function expects room for MAX_PATH (260) units, which the buffer exceeds. Callers must
  // test for the empty result before appending to it.
  if (FAILED(SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, buffer.data()))) {
    return {};
  }
  return narrow(buffer.data());
}

Result<> CreateShortcut(std::string_view shortcut, std::string_view target,
                        std::string_view arguments, std::string_view workingFolder,
                        std::string_view description, std::string_view icon) {
  auto wideShortcut = widen(shortcut);
  auto wideTarget = widen(target);
  auto wideArguments = widen(arguments);
  auto wideFolder = widen(workingFolder);
  auto wideDescription = widen(description);
  auto wideIcon = widen(icon);
  if (!wideShortcut || !wideTarget || !wideArguments || !wideFolder || !wideDescription ||
      !wideIcon) {
    // The cast makes the code print as 0x80070057 rather than as a negative number.
    return failf("无法创建快捷方式（{:#x}）", static_cast<std::uint32_t>(E_INVALIDARG));
  }
  // COM is set up for this thread for the length of the call; a thread that has
  // it already in another mode keeps it.
  HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // Each successful CoInitializeEx, including S_FALSE for a thread already set up, needs its own
  // CoUninitialize. A thread in another mode gets a failure code, and nothing may be undone then.
  struct Uninit {
    bool active;
    ~Uninit() {
      if (active) CoUninitialize();
    }
  } uninit{SUCCEEDED(init)};

  // Declared after `uninit`, so it is destroyed earlier: interfaces must be released before COM is
  // shut down for the thread.
  ComRelease<IShellLinkW> link;
  HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&link.p));
  if (FAILED(hr)) return failf("无法创建快捷方式（{:#x}）", static_cast<std::uint32_t>(hr));
  link.p->SetPath(wideTarget->c_str());
  if (!wideArguments->empty()) link.p->SetArguments(wideArguments->c_str());
  if (!wideFolder->empty()) link.p->SetWorkingDirectory(wideFolder->c_str());
  if (!wideDescription->empty()) link.p->SetDescription(wideDescription->c_str());
  // Index 0 picks the first icon in the file.
  if (!wideIcon->empty()) link.p->SetIconLocation(wideIcon->c_str(), 0);

  ComRelease<IPersistFile> file;
  // The link is saved through a second interface of the same object. It carries its own reference,
  // hence its own guard.
  hr = link.p->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file.p));
  if (FAILED(hr)) return failf("无法保存快捷方式（{:#x}）", static_cast<std::uint32_t>(hr));
  hr = file.p->Save(wideShortcut->c_str(), TRUE);
  if (FAILED(hr)) return failf("保存快捷方式失败（{:#x}）", static_cast<std::uint32_t>(hr));
  return {};
}

}  // namespace bw::winx
