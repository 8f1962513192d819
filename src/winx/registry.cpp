/*
 * Reads, writes and deletes values under HKEY_CURRENT_USER. The two writers reduce their value to
 * raw bytes and share setValue(), which creates the key; reading and deleting a value open an
 * existing key only. A Key object owns each opened handle, and texts that widen() refuses end as
 * kBadText, as an empty result or as no action.
 */
#include <windows.h>

#include "winx/registry.hpp"
#include "winx/text.hpp"

namespace bw::winx {

namespace {

// An open key under HKEY_CURRENT_USER, closed on every way out.
class Key {
 public:
  Key() = default;
  // Not copyable, since two copies would close the same handle twice.
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  // For the open calls to fill in. Use it on an empty Key only: a handle already held would be
  // overwritten and never closed.
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// The code of a path or name that cannot be passed to Windows (a zero in it).
constexpr LONG kBadText = ERROR_INVALID_PARAMETER;

LONG openKey(std::string_view path, bool create, Key& key) {
  auto wide = widen(path);
  if (!wide) return kBadText;
  if (create) {
    // Opens the key when it exists and otherwise creates it, with any missing parents.
    return RegCreateKeyExW(HKEY_CURRENT_USER, wide->c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                           KEY_ALL_ACCESS, nullptr, key.out(), nullptr);
  }
  return RegOpenKeyExW(HKEY_CURRENT_USER, wide->c_str(), 0, KEY_ALL_ACCESS, key.out());
}

// `size` counts bytes, not characters. The key is opened or created before the name is converted,
// so a bad name fails as a write error and can leave a new, empty key behind.
Result<void> setValue(std::string_view path, std::string_view name, DWORD type, const void* data,
                      DWORD size) {
  Key key;
  if (LONG rc = openKey(path, true, key); rc != ERROR_SUCCESS) return failf("注册表错误 {}", rc);
  auto wideName = widen(name);
  LONG rc = wideName ? RegSetValueExW(key.get(), wideName->c_str(), 0, type,
                                      static_cast<const BYTE*>(data), size)
                     : kBadText;
  if (rc != ERROR_SUCCESS) return failf("写注册表失败 {}", rc);
  return {};
}

}  // namespace

Result<void> RegSetString(std::string_view key, std::string_view name, std::string_view text) {
  auto wide = widen(text);
  if (!wide) return failf("写注册表失败 {}", kBadText);
  // The terminating zero is part of the stored text.
  auto bytes = static_cast<DWORD>((wide->size() + 1) * sizeof(wchar_t));
  return setValue(key, name, REG_SZ, wide->c_str(), bytes);
}

Result<void> RegSetDword(std::string_view key, std::string_view name, std::uint32_t value) {
  DWORD data = value;
  return setValue(key, name, REG_DWORD, &data, sizeof data);
}

std::optional<std::string> RegGetString(std::string_view path, std::string_view name) {
  Key key;
  if (openKey(path, false, key) != ERROR_SUCCESS) return std::nullopt;
  auto wideName = widen(name);
  if (!wideName) return std::nullopt;
  wchar_t buffer[512] = {};
  // In bytes, both ways: 1024 go in as the capacity, and the length of the stored data comes back.
  // Longer data makes the query fail, which gives nothing rather than a cut text.
  DWORD size = sizeof buffer;
  if (RegQueryValueExW(key.get(), wideName->c_str(), nullptr, nullptr,
                       reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::size_t units = std::min<std::size_t>(size / sizeof(wchar_t), std::size(buffer));
  std::wstring_view text(buffer, units);
  // Data of 6 bytes is 3 units, and "ab" with its zero is cut to "ab". Text stored without a zero
  // is kept whole, because find() then returns npos.
  return narrow(text.substr(0, text.find(L'\0')));
}

void RegDeleteValue(std::string_view path, std::string_view name) {
  Key key;
  if (openKey(path, false, key) != ERROR_SUCCESS) return;
  if (auto wideName = widen(name)) RegDeleteValueW(key.get(), wideName->c_str());
}

void RegDeleteKey(std::string_view path) {
  if (auto wide = widen(path)) RegDeleteKeyW(HKEY_CURRENT_USER, wide->c_str());
}

}  // namespace bw::winx
