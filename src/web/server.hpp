// The panel's HTTP server: binds the listening socket, then serves requests on a
// pool of threads until stopped. Header reads time out after 10 seconds; there is
// no other time limit. Thread-safe: stop() may be called from any thread.
#pragma once

#include <memory>
#include <string>

#include "core/error.hpp"

namespace bw {

class PanelServer {
 public:
  PanelServer();
  ~PanelServer();
  PanelServer(const PanelServer&) = delete;
  PanelServer& operator=(const PanelServer&) = delete;

  // Binds host:port (port 0: any free port). Returns the port obtained, or the
  // system's reason ("listen tcp 127.0.0.1:18188: Address already in use").
  [[nodiscard]] Result<int> bind(const std::string& host, int port);

  // Serves until stop(). An error means serving could not go on.
  // REQUIRES: bind() succeeded.
  [[nodiscard]] Result<void> serve();

  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "host:port", the host in square brackets when it holds ":".
std::string joinHostPort(const std::string& host, int port);

}  // namespace bw
