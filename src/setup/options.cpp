/*
 * Turns the running program's path and its split arguments into Options, and builds the default
 * install folder from two environment values. parseOptions first settles the uninstall mode from
 * the file name or the first argument, then scans the whole list for the other switches.
 * Comparisons ignore case for A to Z only, and an argument that matches nothing is skipped.
 */
#include "setup/options.hpp"

#include <algorithm>

#include "setup/product.hpp"

namespace bw::setup {
namespace {

wchar_t asciiLower(wchar_t c) { return c >= L'A' && c <= L'Z' ? c - L'A' + L'a' : c; }

bool equalsNoCase(std::wstring_view a, std::wstring_view b) {
  return std::ranges::equal(a, b, {}, asciiLower, asciiLower);
}

bool startsNoCase(std::wstring_view text, std::wstring_view prefix) {
  return text.size() >= prefix.size() && equalsNoCase(text.substr(0, prefix.size()), prefix);
}

std::wstring_view baseName(std::wstring_view path) {
  auto slash = path.find_last_of(L"\\/");
  return slash == std::wstring_view::npos ? path : path.substr(slash + 1);
}

// Strips the run of quotes at each end and keeps inner ones; text made only of quotes gives an
// empty view. For "C:\Apps" in quotes, first is 1 and the last kept index 7, so 7 characters
// remain.
std::wstring_view trimQuotes(std::wstring_view text) {
  auto first = text.find_first_not_of(L'"');
  if (first == std::wstring_view::npos) return {};
  return text.substr(first, text.find_last_not_of(L'"') - first + 1);
}

}  // namespace

Options parseOptions(std::wstring_view programFile, std::span<const std::wstring> args) {
  Options options;
  options.uninstall = equalsNoCase(baseName(programFile), kUninstallerName) ||
                      (!args.empty() && equalsNoCase(args.front(), L"/uninstall"));
  for (const auto& arg : args) {
    if (equalsNoCase(arg, L"/S")) {
      options.silent = true;
    } else if (startsNoCase(arg, L"/D=")) {
      // An empty folder would mean the current folder: keep the default instead.
      if (auto folder = trimQuotes(std::wstring_view(arg).substr(3)); !folder.empty()) {
        // A later "/D=" replaces an earlier one.
        options.folder = folder;
      }
    }
  }
  return options;
}

std::wstring defaultInstallFolder(std::wstring_view localAppData, std::wstring_view userProfile) {
  std::wstring base = localAppData.empty() ? std::wstring(userProfile) + L"\\AppData\\Local"
                                           : std::wstring(localAppData);
  return base + L"\\Programs\\" + kProductW;
}

}  // namespace bw::setup
