// The installer's command line and its choice of install folder. Pure functions
// of their inputs (no system calls), so every rule is checked by a table of cases.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace bw::setup {

struct Options {
  bool silent = false;     // "/S": no dialog, no autostart, nothing started at the end
  bool uninstall = false;  // "/uninstall" first, or running as "uninstall.exe"
  std::wstring folder;     // the last non-empty "/D=" folder, quotes removed; empty: default
};

// `programFile` is the running program's path, `args` the arguments after its
// name, already split the Windows way (CommandLineToArgvW).
Options parseOptions(std::wstring_view programFile, std::span<const std::wstring> args);

// The folder to install into when no "/D=" was given: LocalAppData\Programs\<product>,
// else (LocalAppData unset or empty) USERPROFILE\AppData\Local\Programs\<product>.
std::wstring defaultInstallFolder(std::wstring_view localAppData, std::wstring_view userProfile);

}  // namespace bw::setup
