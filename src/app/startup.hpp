// Start-up steps that are more than a call: listening on the panel port with its
// fall-back, and the panel's start link.
#pragma once

#include <string>

#include "app/app.hpp"
#include "core/error.hpp"
#include "web/server.hpp"

namespace bw {

// Binds the panel port from the configuration. When it is taken: in restarted
// mode retry 40 times 250 ms apart (the old process is letting go of it), then
// (or at once otherwise) take any free port on the same host, store it in
// app.config and rewrite config.json (a write error is ignored).
// Fails only when no port at all can be had ("面板启动失败：...").
[[nodiscard]] Result<int> listenPanel(App& app, PanelServer& server);

// "http://<host>:<port>/go?k=<key>"; "0.0.0.0" and "::" are shown as 127.0.0.1 and
// an IPv6 host is put in square brackets.
std::string panelURL(const std::string& host, int port, const std::string& startKey);

}  // namespace bw
