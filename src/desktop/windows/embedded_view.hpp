// Where an embedded web view (Microsoft Edge WebView2) plugs into the panel
// window. No WebView2 host is built in yet, so every opening takes the
// fallback, exactly as on a machine without the WebView2 runtime: an app-mode
// Edge or Chrome window, else the default browser.
#pragma once

#include <string>

namespace bw::desktop {

// Shows the panel at `url` in a window of the program's own (title Brasswick,
// 1360 x 880, at least 1000 x 640, closing hides it). False when no web view
// can be made; the caller then opens the fallback.
bool openEmbeddedView(const std::string& url);

}  // namespace bw::desktop
