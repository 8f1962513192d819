// Every text the installer shows, in Chinese and in English. Texts with "{}"
// are fmt formats.
#pragma once

namespace bw::setup {

struct Texts {
  const char* installTitle;  // after the product name
  const char* uninstallTitle;
  const char* confirmInstall;  // action word, product, version, folder, note
  const char* actionInstall;
  const char* actionUpdate;
  const char* noteUpdate;
  const char* cannotCreateFolder;
  const char* damaged;
  const char* cannotCopy;
  const char* askAutostart;
  const char* installed;  // after the product name
  const char* installedNoShortcuts;
  const char* uninstallShortcut;  // shortcut file name before the product name
  const char* confirmUninstall;
  const char* askKeepData;
  const char* uninstalled;
};

// Chinese when `chinese`, else English.
const Texts& texts(bool chinese);

}  // namespace bw::setup
