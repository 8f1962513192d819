#include "web/server.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/mutex.hpp"
#include "core/text.hpp"
#include "core/thread_pool.hpp"
#include "desktop/sockets.hpp"
#include "web/answer.hpp"

namespace bw {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
// Of one network thread's context, not type-erased: no executor wrapper
// is copied or asked for properties on every read and write.
using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;
using Stream = beast::basic_stream<tcp, asio::io_context::executor_type>;

std::string joinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

namespace {

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

// The system's reason, learnt by trying once, in the form Go's net package
// writes it (the message the start-up path logs).
std::string bindFailure(const std::string& host, int port) {
  return "listen tcp " + joinHostPort(host, port) + ": " + desktop::listenFailure(host, port);
}

// Reads and writes move at most this much at a time, so every piece renews the
// progress limit and a big answer never sits in the socket's way whole.
constexpr std::size_t kPiece = 64 * 1024;
// A request header may be this long (request line and every field).
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// A body that is not read (a refused request's, one longer than its route
// takes) is read and thrown away after the answer, up to this size and for
// `refusedBodyTime` at most, on the network thread. Closing with unread bytes
// makes the system reset the connection, and a client still sending then loses
// the answer ("文件过大" and the like); and a short one read to its end leaves
// the connection for the next request. A longer body closes the connection.
constexpr std::uint64_t kDiscardLimit = 256 << 20;
// Pieces of a body being thrown away go here, read and never looked at.
constexpr std::size_t kDiscardPiece = 16 * 1024;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%xx" escapes decoded (a malformed one is kept as written); in a query,
// "+" stands for a space.
std::string decodeUrl(std::string_view text, bool query) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      int hi = hexValue(text[i + 1]);
      int lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += query && c == '+' ? ' ' : c;
  }
  return out;
}

std::multimap<std::string, std::string> parseQuery(std::string_view text) {
  std::multimap<std::string, std::string> out;
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    out.emplace(decodeUrl(name, true), decodeUrl(value, true));
  }
  return out;
}

// The path and query of a request target, also of the absolute form
// "http://host/path?query".
std::pair<std::string_view, std::string_view> splitTarget(std::string_view target) {
  if (!target.starts_with('/')) {
    if (auto scheme = target.find("://"); scheme != std::string_view::npos) {
      target.remove_prefix(scheme + 3);
      auto slash = target.find_first_of("/?");
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
  }
  auto question = target.find('?');
  if (question == std::string_view::npos) return {target, {}};
  return {target.substr(0, question), target.substr(question + 1)};
}

std::string addressText(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

std::string statusLine(int status, unsigned version) {
  std::string_view reason = sv(http::obsolete_reason(static_cast<http::status>(status)));
  if (reason == "<unknown-status>") reason = "Unknown";
  return fmt::format("HTTP/{}.{} {} {}\r\n", version / 10, version % 10, status, reason);
}

}  // namespace

class Connection;

// What the connections share: the limits, the handler and its pool, the
// network threads' contexts and the register of open connections.
struct ServerState {
  explicit ServerState(ServerLimits l) : limits(l), handlers(l.handlerThreads) {}

  // Registers a new connection. At the cap, the oldest connection that runs no
  // handler and brought no session or token with its last request is closed
  // to make room; false when there was none (the new one is then over the cap).
  bool admit(Connection* connection);
  void forget(Connection* connection);
  // Closes a few of the connections that may go, as admit() does at the cap;
  // false when none may.
  bool makeRoomNow();
  // Chooses those.
  std::vector<std::shared_ptr<Connection>> chooseRoom() BW_REQUIRES(mu_);
  // A connection chosen to make room that was busy when its turn came stays.
  void spared(Connection* connection);
  void accept();
  void closeAll();

  const ServerLimits limits;
  web::Handler handler;
  web::Admit check;
  std::stop_source stopping;
  int port = 0;

  mutable Mutex mu_;
  std::condition_variable_any stopped_;
  struct Open {
    std::weak_ptr<Connection> connection;
    bool chosen = false;  // being closed to make room
  };
  std::map<Connection*, Open> open_ BW_GUARDED_BY(mu_);
  std::size_t makingRoom_ BW_GUARDED_BY(mu_) = 0;  // of open_, those chosen

  ThreadPool handlers;
  // One context per network thread, each run by its thread alone: a
  // connection lives on one of them, so what runs for it needs no further
  // ordering, and its completions never wake the other thread.
  std::vector<std::unique_ptr<asio::io_context>> networks = makeNetworks(limits.networkThreads);
  std::size_t nextNetwork = 0;  // on networks[0]
  tcp::acceptor acceptor{*networks[0]};
  asio::steady_timer acceptPause{*networks[0]};

  static std::vector<std::unique_ptr<asio::io_context>> makeNetworks(std::size_t n) {
    std::vector<std::unique_ptr<asio::io_context>> out;
    for (std::size_t i = 0; i < std::max<std::size_t>(1, n); ++i) {
      out.push_back(std::make_unique<asio::io_context>(1));
    }
    return out;
  }
};

// One client connection: reads requests one after the other, hands each to the
// handler pool and writes its answer. Everything but the body pump runs on the
// connection's network thread.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ServerState& server, Socket socket, std::string client)
      : server_(server),
        stream_(std::move(socket)),
        idleTimer_(stream_.get_executor()),
        client_(std::move(client)) {}
  ~Connection() {
    if (admitted_) server_.forget(this);
  }

  void start();
  // Ends the connection; a request being handled is still answered. Any thread.
  void close() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->closeOnNetwork(); });
  }
  // Closes the connection to make room for a new one, unless it has begun to
  // run a handler or brought a session or token since it was chosen. Any thread.
  void makeRoom() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->closeToMakeRoom(); });
  }

  // Whether it may be closed to make room: it runs no handler, and its last
  // request brought no session or token. Any thread.
  bool spare() const { return !busy_ && !trusted_; }
  // When it last began to wait for a request. Any thread.
  std::chrono::steady_clock::rep idleSince() const { return since_; }

 private:
  void closeToMakeRoom();
  void waitForRequest();
  // Closes the connection once it has waited for a request as long as it may.
  void watchIdle();
  // `fresh`: called as bytes came in, from a completion of its own, so that a
  // header already whole may be taken at once without growing the stack.
  void readHeader(bool fresh);
  void newParser();
  void onHeader(beast::error_code ec);
  // What the server's check says of the request; `res` holds the answer of a refused one.
  web::Admission admit(web::Request& req, web::Response& res);
  void answerAtOnce(int status, std::string_view message);
  web::Request toRequest();
  // Takes a body of at most `limit` bytes that came whole with its header.
  bool takeBodyAtHand(web::Request& req, std::uint64_t limit);
  // Answers a refused request without reading its body.
  void refuse(web::Request& req, web::Response res);
  // Marks the body as not to be read: it is thrown away after the answer.
  void leaveBody(const web::Request& req);
  void readBody();
  void readBodyPiece();
  void drainBody();
  void drainPiece();
  // Runs the handler, on this thread when `quick`, else on the pool.
  void run(web::Request req, bool quick);
  void handle(web::Request req, std::string bodyRoom);
  void answer(web::Response res, bool keepAlive);
  // Writes `bytes` (of which the first `sent` are out already), then calls
  // `then` with whether they went out.
  void send(std::string bytes, std::function<void(bool)> then, std::size_t sent = 0);
  // Writes what the socket takes of `bytes` now, without waiting: the number
  // of bytes written, or nullopt when the connection failed.
  std::optional<std::size_t> writeNow(std::string_view bytes);
  // A buffer of an earlier answer, emptied, or a new one.
  static std::string reuse(std::string& kept);
  // Keeps `used` for a later answer, unless it is large or smaller than the one kept.
  static void keep(std::string& kept, std::string used);
  void sendSome();
  void pullSource();
  void watchClient();
  void finish();
  void closeOnNetwork();
  void closeNow();
  web::BodySource::Wake waker();

  ServerState& server_;
  Stream stream_;
  // Set once for the idle limit and set again only when it fires early, not
  // for every request: a timer armed and cancelled at every read costs each
  // request a second turn of the network thread's loop.
  asio::steady_timer idleTimer_;
  bool idleWatched_ = false;  // idleTimer_ is set
  bool idle_ = false;         // waiting for a request's first byte
  std::chrono::steady_clock::time_point idleSince_{};
  const std::string client_;
  bool admitted_ = false;
  bool overCap_ = false;  // admitted when no connection could make room
  // Read by the acceptor to choose the connection that makes room.
  std::atomic<bool> trusted_ = false;  // its last request brought a session or token
  std::atomic<std::chrono::steady_clock::rep> since_ = 0;  // idleSince_

  // The request being read or handled.
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  bool expectContinue_ = false;
  bool head_ = false;
  unsigned version_ = 11;
  // A request whose body is being read before its handler runs.
  std::optional<web::Request> pending_;
  bool pendingQuick_ = false;
  std::uint64_t bodyLimit_ = 0;
  std::string bodyIn_;
  // A body not read, thrown away after the answer.
  bool bodyLeft_ = false;
  std::string discarded_;
  std::uint64_t discardedSize_ = 0;
  std::chrono::steady_clock::time_point discardUntil_{};

  // The answer being written.
  std::atomic<bool> busy_ = false;  // a handler runs for this connection
  bool bodyAtHand_ = false;         // the request's body came whole with its header
  bool closing_ = false;            // no further request; close once the answer is out
  bool keepAlive_ = false;
  std::string out_;
  std::size_t outSent_ = 0;
  // Buffers of the last answer, kept for the next so that a kept-alive
  // connection answers without allocating: blocks this size come from the
  // allocator's shared arenas, whose lock the network threads would contend for.
  std::string keptOut_;
  std::string keptBody_;
  std::function<void(bool)> afterSend_;
  std::shared_ptr<web::BodySource> source_;
  bool chunked_ = false;
  std::optional<std::uint64_t> sourceLeft_;
  bool waiting_ = false;   // the source has nothing now and will wake us
  bool watching_ = false;  // a read watches for the client going away
  bool closed_ = false;
};

std::vector<std::shared_ptr<Connection>> ServerState::chooseRoom() {
  // Only when the connections are at a limit, so the walk costs nothing in
  // ordinary use; and it makes room for a few at once, so that a crowd
  // connecting again and again does not have it walk all connections for
  // every one.
  std::vector<std::pair<std::chrono::steady_clock::rep, Connection*>> spare;
  for (const auto& [c, open] : open_) {
    if (!open.chosen && c->spare()) spare.emplace_back(c->idleSince(), c);
  }
  const std::size_t take =
      std::min(spare.size(), std::max<std::size_t>(1, limits.maxConnections / 64));
  // The `take` idle longest come first.
  std::ranges::nth_element(spare, spare.begin() + static_cast<std::ptrdiff_t>(take));
  spare.resize(take);
  std::vector<std::shared_ptr<Connection>> room;
  for (const auto& [since, c] : spare) {
    Open& open = open_[c];
    open.chosen = true;
    ++makingRoom_;
    if (auto locked = open.connection.lock()) room.push_back(std::move(locked));
  }
  return room;
}

bool ServerState::admit(Connection* connection) {
  std::vector<std::shared_ptr<Connection>> room;
  bool roomy = true;
  {
    MutexLock lock(mu_);
    if (open_.size() - makingRoom_ >= limits.maxConnections) {
      room = chooseRoom();
      roomy = !room.empty();
    }
    open_.emplace(connection, Open{.connection = connection->weak_from_this()});
  }
  // Outside the lock: the last reference may go here, and its end takes the lock.
  for (const auto& c : room) c->makeRoom();
  return roomy;
}

bool ServerState::makeRoomNow() {
  std::vector<std::shared_ptr<Connection>> room;
  {
    MutexLock lock(mu_);
    room = chooseRoom();
  }
  for (const auto& c : room) c->makeRoom();
  return !room.empty();
}

void ServerState::forget(Connection* connection) {
  MutexLock lock(mu_);
  auto it = open_.find(connection);
  if (it == open_.end()) return;
  if (it->second.chosen) --makingRoom_;
  open_.erase(it);
}

void ServerState::spared(Connection* connection) {
  MutexLock lock(mu_);
  auto it = open_.find(connection);
  if (it == open_.end() || !it->second.chosen) return;
  it->second.chosen = false;
  --makingRoom_;
}

void ServerState::closeAll() {
  std::vector<std::shared_ptr<Connection>> all;
  {
    MutexLock lock(mu_);
    for (const auto& [ptr, open] : open_) {
      if (auto c = open.connection.lock()) all.push_back(std::move(c));
    }
  }
  for (const auto& c : all) c->close();
}

void ServerState::accept() {
  asio::io_context& network = *networks[nextNetwork];
  nextNetwork = (nextNetwork + 1) % networks.size();
  acceptor.async_accept(network, [this](beast::error_code ec, Socket socket) {
    if (!acceptor.is_open() || stopping.stop_requested()) return;
    if (ec) {
      // Out of descriptors, say: connections that may go make room (the
      // system's limit on them may lie below the cap), else wait a little
      // rather than spin.
      const bool room = (ec == asio::error::no_descriptors ||
                         ec == boost::system::errc::too_many_files_open_in_system) &&
                        makeRoomNow();
      acceptPause.expires_after(std::chrono::milliseconds(room ? 5 : 100));
      acceptPause.async_wait([this](beast::error_code) { accept(); });
      return;
    }
    beast::error_code peerError;
    auto peer = socket.remote_endpoint(peerError);
    std::string client = peerError ? std::string() : addressText(peer.address());
    socket.set_option(tcp::no_delay(true), peerError);
    std::make_shared<Connection>(*this, std::move(socket), std::move(client))->start();
    accept();
  });
}

void Connection::start() {
  asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
    self->idleSince_ = std::chrono::steady_clock::now();
    self->since_ = self->idleSince_.time_since_epoch().count();
    self->overCap_ = !self->server_.admit(self.get());
    self->admitted_ = true;
    if (self->server_.stopping.stop_requested()) {
      self->closeNow();
      return;
    }
    // A write then comes back at once when the socket's buffer is full
    // (writeNow); every wait is an asynchronous operation in any case.
    beast::error_code ignored;
    self->stream_.socket().non_blocking(true, ignored);
    self->waitForRequest();
  });
}

void Connection::closeToMakeRoom() {
  if (closed_) return;
  if (spare()) {
    closeNow();
    return;
  }
  server_.spared(this);
}

void Connection::waitForRequest() {
  if (closing_) {
    closeNow();
    return;
  }
  if (buffer_.size() > 0) {
    readHeader(false);
    return;
  }
  // Until its first byte a request is not late: the connection is idle.
  idle_ = true;
  idleSince_ = std::chrono::steady_clock::now();
  since_ = idleSince_.time_since_epoch().count();
  if (!idleWatched_) watchIdle();
  stream_.socket().async_read_some(
      buffer_.prepare(kPiece), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
        self->idle_ = false;
        if (ec || n == 0) {
          self->closeNow();
          return;
        }
        self->buffer_.commit(n);
        self->readHeader(true);
      });
}

void Connection::watchIdle() {
  idleWatched_ = true;
  idleTimer_.expires_at(idleSince_ + server_.limits.idleTime);
  idleTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    self->idleWatched_ = false;
    // A connection busy with a request is watched again at its next wait.
    if (ec || self->closed_ || !self->idle_) return;
    if (std::chrono::steady_clock::now() - self->idleSince_ < self->server_.limits.idleTime) {
      self->watchIdle();
      return;
    }
    self->closeNow();
  });
}

void Connection::newParser() {
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  // The handler sets the limit of the body it reads. (Not boost::none: this
  // Beast compares a Content-Length against an empty limit as if it were 0.)
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
}

void Connection::readHeader(bool fresh) {
  newParser();
  if (fresh) {
    // Most requests come whole in one piece: no timer to set, no operation to
    // complete later. (Pipelined requests take the path below, which returns
    // before they are handled.)
    parser_->eager(false);
    beast::error_code ec;
    buffer_.consume(parser_->put(buffer_.data(), ec));
    if (ec != http::error::need_more) {
      onHeader(ec);
      return;
    }
  }
  // From the first byte, the whole header must come within the time limit.
  stream_.expires_after(server_.limits.headerTime);
  http::async_read_header(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
}

void Connection::onHeader(beast::error_code ec) {
  // Body bytes that came with the header wait for the body's buffer.
  if (ec == http::error::need_buffer) ec = {};
  if (ec) {
    // Malformed requests are answered; a connection that failed, timed out or
    // ended is just closed.
    if (ec == http::error::header_limit) {
      answerAtOnce(431, "请求头过长");
    } else if (ec.category() == beast::http::make_error_code(http::error::bad_method).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
      answerAtOnce(400, "请求格式错误");
    } else {
      closeNow();
    }
    return;
  }
  if (closing_) {
    closeNow();
    return;
  }
  stream_.expires_never();
  auto& message = parser_->get();
  version_ = message.version();
  head_ = message.method() == http::verb::head;
  expectContinue_ =
      version_ >= 11 && equalFoldAscii(sv(message[http::field::expect]), "100-continue");
  keepAlive_ = message.keep_alive();
  bodyLeft_ = false;
  web::Request req = toRequest();
  web::Response res;
  const web::Admission admission = admit(req, res);
  if (admission.refused) {
    refuse(req, std::move(res));
    return;
  }
  // A body is read whole before the handler runs, so that no handler thread
  // ever waits for a client.
  if (!req.declaresBody()) {
    run(std::move(req), admission.quick);
    return;
  }
  if (!req.chunked && req.contentLength > admission.bodyLimit) {
    // The handler answers that it is too long; it is never read.
    req.setBodyTooLarge();
    leaveBody(req);
    run(std::move(req), admission.quick);
    return;
  }
  if (!takeBodyAtHand(req, admission.bodyLimit)) {
    closeNow();
    return;
  }
  if (bodyAtHand_) {
    run(std::move(req), admission.quick);
    return;
  }
  // Only a signed-in client gets room for all it declares at once.
  if (admission.trusted && !req.chunked) bodyIn_.reserve(req.contentLength);
  pending_ = std::move(req);
  pendingQuick_ = admission.quick;
  bodyLimit_ = admission.bodyLimit;
  readBody();
}

web::Admission Connection::admit(web::Request& req, web::Response& res) {
  web::Admission admission{.bodyLimit = kDiscardLimit};
  // HTTP/1.1 asks for exactly one Host field.
  if (version_ >= 11 && parser_->get().count(http::field::host) != 1) {
    web::respondErr(res, 400, "请求格式错误");
    admission.refused = true;
    keepAlive_ = false;
  } else if (server_.check) {
    admission = server_.check(req, res);
  }
  trusted_ = admission.trusted;
  if (overCap_ && !admission.trusted) {
    res = web::Response{};
    web::respondErr(res, 503, "连接太多，请稍后再试");
    admission.refused = true;
    keepAlive_ = false;
  }
  overCap_ = false;
  return admission;
}

void Connection::refuse(web::Request& req, web::Response res) {
  if (req.declaresBody()) {
    if (!takeBodyAtHand(req, kPiece)) {
      closeNow();
      return;
    }
    if (!bodyAtHand_) leaveBody(req);
  }
  answer(std::move(res), keepAlive_);
}

void Connection::leaveBody(const web::Request& req) {
  bodyLeft_ = true;
  // The client waits for leave to send it; or it is too long to throw away.
  if (expectContinue_ || (!req.chunked && req.contentLength > kDiscardLimit)) keepAlive_ = false;
  expectContinue_ = false;
}

void Connection::answerAtOnce(int status, std::string_view message) {
  closing_ = true;
  web::Response res;
  web::respondErr(res, status, message);
  answer(std::move(res), false);
}

web::Request Connection::toRequest() {
  auto& message = parser_->get();
  web::Request req;
  req.method = std::string(message.method_string());
  auto [path, query] = splitTarget(sv(message.target()));
  req.path = web::cleanPath(decodeUrl(path, false));
  req.query = parseQuery(query);
  req.remoteAddr = client_;
  req.localPort = server_.port;
  req.stop = server_.stopping.get_token();
  for (const auto& field : message) {
    req.headers.add(std::string(field.name_string()), std::string(field.value()));
  }
  req.chunked = parser_->chunked();
  req.contentLength = parser_->content_length().value_or(0);
  return req;
}

// A short body that came whole with its header is taken from the buffer at
// once: a small POST then costs no further read. False when the framing was
// wrong.
bool Connection::takeBodyAtHand(web::Request& req, std::uint64_t limit) {
  bodyAtHand_ = false;
  if (req.chunked || req.contentLength == 0 || expectContinue_ || req.contentLength > kPiece ||
      req.contentLength > limit || buffer_.size() < req.contentLength) {
    return true;
  }
  std::string body(static_cast<std::size_t>(req.contentLength), '\0');
  auto& slot = parser_->get().body();
  slot.data = body.data();
  slot.size = body.size();
  slot.more = true;
  beast::error_code ec;
  buffer_.consume(parser_->put(buffer_.data(), ec));
  if ((ec && ec != http::error::need_buffer) || !parser_->is_done()) return false;
  req.setBody(std::move(body));
  bodyAtHand_ = true;
  return true;
}

void Connection::readBody() {
  if (!expectContinue_) {
    readBodyPiece();
    return;
  }
  expectContinue_ = false;
  send(statusLine(100, version_) + "\r\n", [this](bool ok) {
    if (ok) readBodyPiece();
  });
}

// Each piece within the progress limit, however long the whole takes.
void Connection::readBodyPiece() {
  if (closed_ || closing_) {
    closeNow();
    return;
  }
  const bool chunked = pending_->chunked;
  const std::size_t at = bodyIn_.size();
  // A chunked body may pass the limit by a byte, which tells it is too long.
  const std::uint64_t left = chunked ? bodyLimit_ + 1 - at : pending_->contentLength - at;
  const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, left));
  bodyIn_.resize(at + room);
  auto& slot = parser_->get().body();
  slot.data = bodyIn_.data() + at;
  slot.size = room;
  slot.more = true;
  stream_.expires_after(server_.limits.progressTime);
  http::async_read_some(
      stream_, buffer_, *parser_,
      [self = shared_from_this(), at, room](beast::error_code ec, std::size_t) {
        if (self->closed_) return;
        self->bodyIn_.resize(at + room - self->parser_->get().body().size);
        if (ec == http::error::need_buffer) ec = {};
        if (ec) {
          if (ec.category() == http::make_error_code(http::error::bad_chunk).category()) {
            self->answerAtOnce(400, "请求格式错误");
          } else {
            self->closeNow();
          }
          return;
        }
        web::Request& req = *self->pending_;
        if (self->parser_->is_done()) {
          self->stream_.expires_never();
          req.setBody(std::exchange(self->bodyIn_, std::string()));
        } else if (req.chunked && self->bodyIn_.size() > self->bodyLimit_) {
          self->stream_.expires_never();
          self->bodyIn_ = std::string();
          req.setBodyTooLarge();
          self->leaveBody(req);
        } else {
          self->readBodyPiece();
          return;
        }
        web::Request whole = std::move(req);
        self->pending_.reset();
        self->run(std::move(whole), self->pendingQuick_);
      });
}

// What is left of a body not read is read and thrown away, within the limits
// above; a connection kept alive then waits for its next request.
void Connection::drainBody() {
  if (!keepAlive_) {
    // The answer is all the client gets: it may stop sending.
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }
  discardedSize_ = 0;
  discardUntil_ = std::chrono::steady_clock::now() + server_.limits.refusedBodyTime;
  drainPiece();
}

void Connection::drainPiece() {
  if (closed_ || closing_) {
    closeNow();
    return;
  }
  discarded_.resize(kDiscardPiece);
  auto& slot = parser_->get().body();
  slot.data = discarded_.data();
  slot.size = discarded_.size();
  slot.more = true;
  stream_.expires_at(
      std::min(std::chrono::steady_clock::now() + server_.limits.progressTime, discardUntil_));
  http::async_read_some(
      stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (self->closed_) return;
        if (ec == http::error::need_buffer) ec = {};
        self->discardedSize_ += self->discarded_.size() - self->parser_->get().body().size;
        if (ec || self->discardedSize_ > kDiscardLimit) {
          self->closeNow();
          return;
        }
        if (!self->parser_->is_done()) {
          self->drainPiece();
          return;
        }
        self->stream_.expires_never();
        self->discarded_ = std::string();
        self->bodyLeft_ = false;
        self->finish();
      });
}

void Connection::run(web::Request req, bool quick) {
  busy_ = true;
  std::string bodyRoom = reuse(keptBody_);
  if (quick) {
    handle(std::move(req), std::move(bodyRoom));
    return;
  }
  bool posted = server_.handlers.post(
      [self = shared_from_this(), req = std::move(req), bodyRoom = std::move(bodyRoom)]() mutable {
        self->handle(std::move(req), std::move(bodyRoom));
      });
  if (!posted) {
    busy_ = false;
    closeNow();
  }
}

// On a handler thread, or on the connection's network thread for a quick request.
void Connection::handle(web::Request req, std::string bodyRoom) {
  web::Response res;
  res.body = std::move(bodyRoom);
  try {
    if (server_.handler) {
      server_.handler(req, res);
    } else {
      web::respondErr(res, 404, "not found");
    }
  } catch (const std::exception&) {
    res = web::Response{};
    web::respondErr(res, 500, "内部错误");
  }
  asio::dispatch(stream_.get_executor(),
                 [self = shared_from_this(), res = std::move(res)]() mutable {
                   self->busy_ = false;
                   self->answer(std::move(res), self->keepAlive_);
                 });
}

void Connection::answer(web::Response res, bool keepAlive) {
  if (closing_ || server_.stopping.stop_requested()) keepAlive = false;
  keepAlive_ = keepAlive;
  const int status = res.status;
  const bool bodiless = head_ || status == 204 || status == 304 || (status >= 100 && status < 200);
  source_ = std::move(res.source);
  chunked_ = false;
  sourceLeft_.reset();

  std::string head = reuse(keptOut_);
  // One allocation at most: the status line and fields are short.
  head.reserve(256 + (source_ || bodiless ? 0 : res.body.size()));
  head += statusLine(status, version_);
  for (const auto& [name, value] : res.headers.fields()) {
    if (equalFoldAscii(name, "Content-Length") || equalFoldAscii(name, "Transfer-Encoding") ||
        equalFoldAscii(name, "Connection")) {
      continue;
    }
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  if (source_) {
    if (res.sourceLength) {
      fmt::format_to(std::back_inserter(head), "Content-Length: {}\r\n", *res.sourceLength);
      sourceLeft_ = *res.sourceLength;
    } else if (!bodiless && version_ >= 11) {
      head += "Transfer-Encoding: chunked\r\n";
      chunked_ = true;
    } else {
      // An HTTP/1.0 client learns the end of the body from the connection's.
      keepAlive_ = false;
    }
  } else if (status != 204 && status != 304 && status >= 200) {
    fmt::format_to(std::back_inserter(head), "Content-Length: {}\r\n", res.body.size());
  }
  if (!keepAlive_) {
    head += "Connection: close\r\n";
  } else if (version_ < 11) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";
  if (bodiless) {
    source_.reset();
  } else if (!source_) {
    head += res.body;
  }
  keep(keptBody_, std::move(res.body));
  std::size_t sent = 0;
  if (!source_) {
    // A short answer mostly fits the socket's buffer: written here, it needs
    // no timer and no completion, and only what is left waits for the socket.
    auto now = writeNow(head);
    if (!now) {
      closeNow();
      return;
    }
    sent = *now;
  }
  send(
      std::move(head),
      [this](bool ok) {
        if (!ok) return;
        if (source_) {
          pullSource();
        } else {
          finish();
        }
      },
      sent);
}

void Connection::send(std::string bytes, std::function<void(bool)> then, std::size_t sent) {
  out_ = std::move(bytes);
  outSent_ = sent;
  afterSend_ = std::move(then);
  sendSome();
}

std::optional<std::size_t> Connection::writeNow(std::string_view bytes) {
  if (closed_) return std::nullopt;
  beast::error_code ec;
  std::size_t sent = stream_.socket().write_some(asio::buffer(bytes), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return 0;
  if (ec) return std::nullopt;
  return sent;
}

std::string Connection::reuse(std::string& kept) {
  std::string buffer = std::exchange(kept, std::string());
  buffer.clear();
  return buffer;
}

void Connection::keep(std::string& kept, std::string used) {
  constexpr std::size_t kLargest = 16 * 1024;
  if (used.capacity() > kLargest || used.capacity() <= kept.capacity()) return;
  kept = std::move(used);
}

void Connection::sendSome() {
  if (closed_ || outSent_ == out_.size()) {
    keep(keptOut_, std::exchange(out_, std::string()));
    auto then = std::move(afterSend_);
    afterSend_ = nullptr;
    if (then) then(!closed_);
    return;
  }
  // Each piece renews the limit: a slow reader is fine while it keeps reading.
  stream_.expires_after(server_.limits.progressTime);
  std::size_t size = std::min(kPiece, out_.size() - outSent_);
  stream_.async_write_some(asio::buffer(out_.data() + outSent_, size),
                           [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                             if (ec) self->closeNow();
                             self->outSent_ += n;
                             self->sendSome();
                           });
}

web::BodySource::Wake Connection::waker() {
  return [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    asio::post(self->stream_.get_executor(), [self] {
      if (!self->waiting_ || self->closed_) return;
      self->waiting_ = false;
      self->pullSource();
    });
  };
}

void Connection::pullSource() {
  if (closing_) {
    // The server is stopping: a stream or download ends here.
    closeNow();
    return;
  }
  std::string bytes;
  web::BodySource::Pull pulled = source_->pull(bytes, waker());
  if (sourceLeft_) {
    if (bytes.size() > *sourceLeft_) bytes.resize(static_cast<std::size_t>(*sourceLeft_));
    *sourceLeft_ -= bytes.size();
  }
  std::string framed;
  if (chunked_ && !bytes.empty()) {
    framed = fmt::format("{:x}\r\n", bytes.size());
    framed += bytes;
    framed += "\r\n";
  } else {
    framed = std::move(bytes);
  }
  switch (pulled) {
    case web::BodySource::Pull::More:
      send(std::move(framed), [this](bool ok) {
        if (ok) pullSource();
      });
      return;
    case web::BodySource::Pull::Wait:
      waiting_ = true;
      if (!framed.empty()) {
        waiting_ = false;
        send(std::move(framed), [this](bool ok) {
          if (ok) pullSource();
        });
        return;
      }
      watchClient();
      return;
    case web::BodySource::Pull::End:
      if (chunked_) framed += "0\r\n\r\n";
      send(std::move(framed), [this](bool ok) {
        if (!ok) return;
        source_.reset();
        // Less than announced: only closing tells the client.
        if (sourceLeft_ && *sourceLeft_ > 0) keepAlive_ = false;
        finish();
      });
      return;
  }
}

// While a stream waits for its source, a read on the connection notices the
// client going away, which ends the stream (and frees what it holds) at once.
void Connection::watchClient() {
  if (watching_) return;
  watching_ = true;
  // A connection that has waited never serves another request.
  keepAlive_ = false;
  stream_.expires_never();
  stream_.async_read_some(buffer_.prepare(kPiece),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            self->watching_ = false;
                            if (ec || n == 0 || self->buffer_.size() + n > kHeaderLimit) {
                              self->closeNow();
                              return;
                            }
                            self->buffer_.commit(n);
                            if (!self->closed_ && self->source_) self->watchClient();
                          });
}

void Connection::finish() {
  if (bodyLeft_ && !closing_) {
    drainBody();
    return;
  }
  if (!keepAlive_ || closing_) {
    closeNow();
    return;
  }
  parser_.reset();
  waitForRequest();
}

void Connection::closeOnNetwork() {
  closing_ = true;
  if (busy_) {
    // The handler's answer still goes out; a body read fails at once.
    beast::error_code ignored;
    stream_.socket().cancel(ignored);
    return;
  }
  // Mid-answer, the piece being written goes out first (then the connection
  // closes, or pullSource stops the stream).
  if (!out_.empty() || (source_ && !waiting_)) return;
  closeNow();
}

void Connection::closeNow() {
  if (closed_) return;
  closed_ = true;
  source_.reset();
  idleTimer_.cancel();
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.close();
}

struct PanelServer::Impl : ServerState {
  using ServerState::ServerState;
};

PanelServer::PanelServer(ServerLimits limits) : impl_(std::make_unique<Impl>(limits)) {}

PanelServer::~PanelServer() { stop(); }

void PanelServer::setHandler(web::Handler handler, web::Admit check) {
  impl_->handler = std::move(handler);
  impl_->check = std::move(check);
}

Result<int> PanelServer::bind(const std::string& host, int port) {
  auto& acceptor = impl_->acceptor;
  beast::error_code ec;
  tcp::resolver resolver(*impl_->networks[0]);
  auto found = resolver.resolve(host, std::to_string(port),
                                tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || found.empty()) return fail(bindFailure(host, port));
  tcp::endpoint endpoint = found.begin()->endpoint();
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail(bindFailure(host, port));
  desktop::prepareListeningSocket(static_cast<desktop::SocketHandle>(acceptor.native_handle()));
  acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(kListenBacklog, ec);
  if (ec) {
    beast::error_code ignored;
    acceptor.close(ignored);
    return fail(bindFailure(host, port));
  }
  impl_->port = acceptor.local_endpoint(ec).port();
  return impl_->port;
}

Result<void> PanelServer::serve() {
  Impl& impl = *impl_;
  if (!impl.acceptor.is_open()) return fail("the listening socket failed");
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<Guard> guards;
  for (auto& network : impl.networks) guards.push_back(asio::make_work_guard(*network));
  impl.accept();
  std::vector<std::thread> threads;
  for (auto& network : impl.networks) threads.emplace_back([&network] { network->run(); });
  {
    MutexLock lock(impl.mu_);
    impl.stopped_.wait(lock, impl.stopping.get_token(), [] { return false; });
  }
  // The orderly end: no new connections, idle ones and streams closed, the
  // requests in progress answered, then the network threads run dry.
  asio::post(*impl.networks[0], [&impl] {
    beast::error_code ignored;
    impl.acceptor.close(ignored);
    impl.acceptPause.cancel();
  });
  impl.closeAll();
  impl.handlers.stop();
  impl.closeAll();
  guards.clear();
  for (auto& t : threads) t.join();
  return {};
}

void PanelServer::stop() {
  impl_->stopping.request_stop();
  MutexLock lock(impl_->mu_);
  impl_->stopped_.notify_all();
}

void PanelServer::trimThreads() { impl_->handlers.trim(); }

std::size_t PanelServer::connections() const {
  MutexLock lock(impl_->mu_);
  return impl_->open_.size();
}

}  // namespace bw
