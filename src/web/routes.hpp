// Plugs the handlers of every area of the API into the App's panel. Each area
// lives in its own routes_<area>.cpp and registers its routes here.
#pragma once

#include <string_view>

#include "web/panel.hpp"

namespace bw {

class App;

namespace web {
// Plugs a handler into a route the table must have; a route missing from the
// table is a programming error and stops the program.
void plug(Panel& panel, std::string_view method, std::string_view pattern, Handler handler);
// Stops the program when plugging routes failed (a programming error).
void mustHave(const Result<void>& plugged, std::string_view method, std::string_view pattern);
void plug(Panel& panel, std::string_view method, std::string_view pattern, AccountHandler handler);
}  // namespace web

void registerRoutes(App& app);

// The areas, called by registerRoutes.
void registerAccountRoutes(App& app);   // accounts, account editor, language, app
void registerSettingsRoutes(App& app);  // settings, alert, blacklist
void registerBackupRoutes(App& app);    // copy, backup, restore
void registerLinkRoutes(App& app);      // QR code, phone pairing, unlink
void registerGroupRoutes(App& app);     // groups, members, contacts, announcements
// The simulated network's control routes; only when the App runs on it.
void registerSimRoutes(App& app);

}  // namespace bw
