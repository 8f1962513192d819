// Names and registry places the installer shares with the installed program.
#pragma once

namespace bw::setup {

inline constexpr char kProduct[] = "Brasswick";
inline constexpr wchar_t kProductW[] = L"Brasswick";
inline constexpr char kVersion[] = "3.0";
inline constexpr wchar_t kProgramName[] = L"Brasswick.exe";
inline constexpr wchar_t kIconName[] = L"app.ico";
inline constexpr wchar_t kUninstallerName[] = L"uninstall.exe";
// The WhatsApp engine and the Node that runs it (engine\node.exe), beside the program.
inline constexpr wchar_t kEngineFolder[] = L"engine";

inline constexpr char kUninstallKey[] =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\BRWK";
inline constexpr char kRunKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr char kRunValue[] = "BRWK";

// The running program's tray window and the message that makes it quit at once.
inline constexpr char kTrayWindowClass[] = "BRWKTrayWnd";
inline constexpr unsigned kQuitMessage = 0x8000 + 3;  // WM_APP + 3

}  // namespace bw::setup
