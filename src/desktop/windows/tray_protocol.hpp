// What other processes know of the running instance: its lock and the hidden
// tray window with the messages it takes (a second start posts the show-panel
// message; the installer posts the quit message). Both parameters are 0.
#pragma once

#include <windows.h>

namespace bw::desktop {

inline constexpr const char* kInstanceMutex = "Local\\BRWK-Panel-Instance";
inline constexpr const char* kTrayWindowClass = "BRWKTrayWnd";
inline constexpr UINT kShowPanelMessage = WM_APP + 2;
inline constexpr UINT kQuitMessage = WM_APP + 3;

}  // namespace bw::desktop
