#include "web/server.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include <httplib.h>

#include "core/text.hpp"
#include "desktop/sockets.hpp"
#include "web/answer.hpp"

namespace bw {

std::string joinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

namespace {

// httplib only says whether binding worked; the system tells why not.
std::string bindFailure(const std::string& host, int port) {
  return "listen tcp " + joinHostPort(host, port) + ": " + desktop::listenFailure(host, port);
}

// A request body the handler left unread (a refused upload, say) is read and
// thrown away up to this size, keeping the connection; a longer one closes the
// connection instead. Closing with unread bytes makes the system reset the
// connection, and a client still sending then loses the answer ("文件过大" and
// the like), so refused uploads of any size the panel takes are read to the end.
constexpr std::uint64_t kDiscardLimit = 256 << 20;

// Runs each connection on a thread of its own: an idle thread when there is one,
// else a new one, up to `max` threads (beyond that connections wait their turn).
// Threads stay for later connections until shutdown.
class ConnectionPool final : public httplib::TaskQueue {
 public:
  explicit ConnectionPool(std::size_t max) : max_(max) {}

  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(fn));
    if (jobs_.size() > idle_ && threads_.size() < max_) {
      threads_.emplace_back([this] { work(); });
    } else {
      cv_.notify_one();
    }
  }

  void shutdown() override {
    {
      std::lock_guard lock(mu_);
      shutdown_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [&] { return !jobs_.empty() || shutdown_; });
      --idle_;
      if (jobs_.empty()) return;
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  const std::size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  std::vector<std::thread> threads_;        // guarded by mu_; joined at shutdown
  std::size_t idle_ = 0;                    // guarded by mu_: threads waiting for a job
  bool shutdown_ = false;                   // guarded by mu_
};

// httplib's stop() does nothing before the listening loop has started; closing
// the listening socket ourselves also covers a stop that comes first.
class HttpServer final : public httplib::Server {
 public:
  void closeListener() {
    socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock != INVALID_SOCKET) {
      desktop::shutDownAndClose(sock);
    }
  }
};

// Header fields httplib adds to every request for its own use.
bool isPseudoHeader(std::string_view name) {
  return equalFoldAscii(name, "REMOTE_ADDR") || equalFoldAscii(name, "REMOTE_PORT") ||
         equalFoldAscii(name, "LOCAL_ADDR") || equalFoldAscii(name, "LOCAL_PORT");
}

class SinkWriter final : public web::StreamWriter {
 public:
  SinkWriter(httplib::DataSink& sink, std::stop_token stop) : sink_(sink), stop_(std::move(stop)) {}

  bool write(std::string_view bytes) override {
    // An empty write would end the chunked answer.
    if (bytes.empty()) return true;
    return sink_.write(bytes.data(), bytes.size());
  }
  bool alive() override { return sink_.is_writable(); }
  std::stop_token stop() const override { return stop_; }

 private:
  httplib::DataSink& sink_;
  std::stop_token stop_;
};

}  // namespace

struct PanelServer::Impl {
  HttpServer http;
  web::Handler handler;
  std::stop_source stopping;

  web::Request toRequest(const httplib::Request& from, const httplib::ContentReader* reader);
  void answer(const httplib::Request& from, httplib::Response& to,
              const httplib::ContentReader* reader);
};

web::Request PanelServer::Impl::toRequest(const httplib::Request& from,
                                          const httplib::ContentReader* reader) {
  web::Request req;
  req.method = from.method;
  req.path = web::cleanPath(from.path);
  req.remoteAddr = from.remote_addr;
  req.stop = stopping.get_token();
  for (const auto& [name, value] : from.headers) {
    if (!isPseudoHeader(name)) req.headers.add(name, value);
  }
  for (const auto& [name, value] : from.params) req.query.emplace(name, value);
  req.chunked = equalFoldAscii(req.headers.get("Transfer-Encoding"), "chunked");
  if (!req.chunked) {
    std::string length = req.headers.get("Content-Length");
    req.contentLength = length.empty() ? 0 : std::strtoull(length.c_str(), nullptr, 10);
  }
  if (reader != nullptr) {
    req.setBodyPump([reader](const std::function<bool(std::string_view)>& sink) {
      return (*reader)([&](const char* data, std::size_t size) { return sink({data, size}); });
    });
  }
  return req;
}

void PanelServer::Impl::answer(const httplib::Request& from, httplib::Response& to,
                               const httplib::ContentReader* reader) {
  web::Request req = toRequest(from, reader);
  web::Response res;
  try {
    if (handler) {
      handler(req, res);
    } else {
      web::respondErr(res, 404, "not found");
    }
  } catch (const std::exception&) {
    res = web::Response{};
    web::respondErr(res, 500, "内部错误");
  }
  // What the handler left of the body must not be read as the next request.
  const bool closeAfter = !req.bodyDone() && !req.discardBody(kDiscardLimit);

  // The handler has applied any ranges itself and chosen the encoding; keep
  // httplib from doing either again. The request object is httplib's own
  // non-const local, handed to handlers as const.
  auto& own = const_cast<httplib::Request&>(from);
  own.ranges.clear();
  own.headers.erase("Accept-Encoding");

  to.status = res.status;
  std::string contentType = res.headers.get("Content-Type");
  for (const auto& [name, value] : res.headers.fields()) {
    if (!equalFoldAscii(name, "Content-Type")) to.headers.emplace(name, value);
  }
  if (res.stream && res.streamLength) {
    to.set_content_provider(
        *res.streamLength, contentType,
        [stream = std::move(res.stream), stop = stopping.get_token(), ran = false](
            std::size_t, std::size_t, httplib::DataSink& sink) mutable {
          // httplib asks again while it has had fewer bytes than announced;
          // the stream has written all it had, so the answer cannot be completed.
          if (ran) return false;
          ran = true;
          SinkWriter writer(sink, stop);
          try {
            stream(writer);
          } catch (const std::exception&) {
            // Ends the answer short, which closes the connection.
          }
          return true;
        });
  } else if (res.stream) {
    to.set_chunked_content_provider(contentType,
                                    [stream = std::move(res.stream), stop = stopping.get_token()](
                                        std::size_t, httplib::DataSink& sink) {
                                      SinkWriter writer(sink, stop);
                                      try {
                                        stream(writer);
                                      } catch (const std::exception&) {
                                        // The answer has begun; ending it is all that is left to
                                        // do.
                                      }
                                      sink.done();
                                      return true;
                                    });
  } else if (closeAfter) {
    // httplib closes a connection only when writing an answer fails: send the
    // body without a length, then report failure so that the connection ends.
    to.set_header("Connection", "close");
    to.set_content_provider(contentType.empty() ? "text/plain" : contentType,
                            [body = std::move(res.body)](std::size_t, httplib::DataSink& sink) {
                              if (!body.empty()) sink.write(body.data(), body.size());
                              return false;
                            });
  } else {
    if (!contentType.empty()) to.set_header("Content-Type", contentType);
    to.body = std::move(res.body);
  }
}

PanelServer::PanelServer() : impl_(std::make_unique<Impl>()) {
  auto& http = impl_->http;
  // Not httplib's default options, which on Linux share the port with any other
  // listener; a restarted program must not inherit the listening socket either.
  http.set_socket_options([](socket_t sock) { desktop::prepareListeningSocket(sock); });
  // Headers and body go out in separate writes; without this the body waits
  // for the client's delayed acknowledgement (tens of milliseconds).
  http.set_tcp_nodelay(true);
  http.set_read_timeout(std::chrono::seconds(10));
  // A page makes many API calls; let it keep its connections for longer than
  // httplib's default of five requests.
  http.set_keep_alive_max_count(100);
  http.new_task_queue = [] { return new ConnectionPool(kMaxConnectionThreads); };

  Impl* impl = impl_.get();
  auto plain = [impl](const httplib::Request& req, httplib::Response& res) {
    impl->answer(req, res, nullptr);
  };
  auto withBody = [impl](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) { impl->answer(req, res, &reader); };
  http.Get(".*", plain);
  http.Options(".*", plain);
  http.Post(".*", withBody);
  http.Put(".*", withBody);
  http.Patch(".*", withBody);
  http.Delete(".*", withBody);
}

PanelServer::~PanelServer() { stop(); }

void PanelServer::setHandler(web::Handler handler) { impl_->handler = std::move(handler); }

Result<int> PanelServer::bind(const std::string& host, int port) {
  auto& http = impl_->http;
  if (port == 0) {
    int got = http.bind_to_any_port(host);
    if (got < 0) return fail(bindFailure(host, 0));
    return got;
  }
  if (!http.bind_to_port(host, port)) return fail(bindFailure(host, port));
  return port;
}

Result<void> PanelServer::serve() {
  if (!impl_->http.listen_after_bind()) return fail("the listening socket failed");
  return {};
}

void PanelServer::stop() {
  impl_->stopping.request_stop();
  impl_->http.closeListener();
}

}  // namespace bw
