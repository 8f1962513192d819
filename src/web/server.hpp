// The panel's HTTP server: binds the listening socket, then serves requests until
// stopped, handing each one to the handler as a web::Request and writing back
// the web::Response (streaming answers included).
//
// Event-driven: a few network threads read every connection's requests and
// write every answer, so an idle connection, a slow client or an open status
// stream holds no thread. Each connection belongs to one network thread for
// its life (they are dealt out in turn), so its state needs no lock or strand
// and its work never bounces between threads. Each handler runs on a thread of
// the handler pool, where it may block (a WhatsApp request, the AI writer);
// a handler never waits for a client: it runs only once the request's body
// has been read whole, on the network thread. A request that the admission
// check calls quick is answered on the network thread: its handler answers
// from memory, and the two hand-offs to the pool and back would cost more
// than the answer.
//
// The admission check sees every request's header before any of its body is
// read: a request it refuses is answered at once, and its body is never read
// (nor is one longer than the check says the route takes; the handler then
// runs with word of it). Such a body is thrown away after the answer, for a
// short time at most, so that a client still sending gets the answer.
// HTTP/1.1 requests without exactly one Host field are answered 400.
//
// Time limits: a whole request header within `headerTime` of its first byte;
// a kept-alive connection may idle `idleTime` before its next request; a body
// being read and an answer being written may go `progressTime` without a byte
// moving, however long they take in all; a body not read is thrown away for
// `refusedBodyTime` at most.
//
// At most `maxConnections` are open: a new one makes room by closing those
// that have waited longest for a request (a few at once, 1/64 of the cap)
// among those that run no handler and whose last request brought no session
// or token (by the check's word). When there is none, the new connection's
// first request is answered 503 unless it brings a session or token itself,
// so a signed-in client is never refused. Room is made the same way when the
// system has no descriptor left for a connection waiting to be accepted.
//
// Thread-safe: stop() may be called from any thread, also before serve() runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "web/http.hpp"

namespace bw {

struct ServerLimits {
  std::chrono::milliseconds headerTime{10'000};
  std::chrono::milliseconds idleTime{75'000};
  std::chrono::milliseconds progressTime{30'000};
  std::chrono::milliseconds refusedBodyTime{10'000};
  std::size_t maxConnections = 4096;
  std::size_t handlerThreads = 64;
  std::size_t networkThreads = 2;
};

class PanelServer {
 public:
  // Room for a crowd connecting at once, so that the system drops none of them
  // (whose client would wait a second to try again): the operator's among them.
  static constexpr int kListenBacklog = 4096;

  explicit PanelServer(ServerLimits limits = {});
  // REQUIRES: serve() has returned (or never ran).
  ~PanelServer();
  PanelServer(const PanelServer&) = delete;
  PanelServer& operator=(const PanelServer&) = delete;

  // The handler of every request and the admission check of every request
  // header (see above). Without a handler, every request is answered 404
  // {"error":"not found"}; without a check, every request is admitted, goes
  // to the pool and may bring a body of up to 256 MiB. REQUIRES: called
  // before serve().
  void setHandler(web::Handler handler, web::Admit check = {});

  // Binds host:port (port 0: any free port). Returns the port obtained, or the
  // system's reason ("listen tcp 127.0.0.1:18188: Address already in use").
  [[nodiscard]] Result<int> bind(const std::string& host, int port);

  // Serves until stop(). An error means serving could not go on.
  // REQUIRES: bind() succeeded.
  [[nodiscard]] Result<void> serve();

  // Closes the listening socket, ends open streams and idle connections, and
  // makes serve() return once the requests in progress are answered.
  void stop();

  // Ends the handler threads that were not needed lately (ThreadPool::trim).
  void trimThreads();

  // Connections open now (for tests and benchmarks).
  std::size_t connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "host:port", the host in square brackets when it holds ":".
std::string joinHostPort(const std::string& host, int port);

}  // namespace bw
