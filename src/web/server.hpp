// The panel's HTTP server: binds the listening socket, then serves requests until
// stopped, handing each one to the handler as a web::Request and writing back
// the web::Response (streaming answers included).
//
// Connections: each gets a thread from a pool that grows on demand (up to
// kMaxConnectionThreads), so open status streams never starve API requests.
// Reads time out after 10 seconds without data, which bounds the wait for a
// request's header. A request body the handler did not read is read and thrown
// away when short, else the connection is closed after the answer, so leftover
// bytes are never taken for a next request.
//
// Thread-safe: stop() may be called from any thread, also before serve() runs.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "web/http.hpp"

namespace bw {

class PanelServer {
 public:
  static constexpr std::size_t kMaxConnectionThreads = 256;

  PanelServer();
  // REQUIRES: serve() has returned (or never ran).
  ~PanelServer();
  PanelServer(const PanelServer&) = delete;
  PanelServer& operator=(const PanelServer&) = delete;

  // The handler of every request. Without one, every request is answered 404
  // {"error":"not found"}. REQUIRES: called before serve().
  void setHandler(web::Handler handler);

  // Binds host:port (port 0: any free port). Returns the port obtained, or the
  // system's reason ("listen tcp 127.0.0.1:18188: Address already in use").
  [[nodiscard]] Result<int> bind(const std::string& host, int port);

  // Serves until stop(). An error means serving could not go on.
  // REQUIRES: bind() succeeded.
  [[nodiscard]] Result<void> serve();

  // Closes the listening socket, ends open streams and makes serve() return once
  // the requests in progress are answered.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "host:port", the host in square brackets when it holds ":".
std::string joinHostPort(const std::string& host, int port);

}  // namespace bw
