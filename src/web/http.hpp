// The panel's own request and answer types. Handlers, guards and tests see only
// these; the HTTP library stays inside server.cpp. A Request and its Response
// belong to the one thread that handles them; nothing here is shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bw::web {

// Header fields in arrival order; names compare without regard to ASCII case.
class Headers {
 public:
  // The first value of `name`, or "" when absent.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  std::vector<std::string> all(std::string_view name) const;

  // Replaces every field of that name by one.
  void set(std::string name, std::string value);
  // Adds a field even when the name is present (Set-Cookie).
  void add(std::string name, std::string value);

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Why a body could not be had.
enum class BodyError {
  TooLarge,  // longer than the caller's limit
  Broken,    // it was read before (a body is read once)
};

struct Response;

class Request {
 public:
  std::string method;      // "GET", "POST", ...
  std::string path;        // decoded and cleaned: no "." or ".." segments, no "//"
  std::string remoteAddr;  // the peer's IP address as text
  int localPort = 0;       // the port the request came in on (0: not over the network)
  Headers headers;
  std::multimap<std::string, std::string> query;  // decoded query values
  std::map<std::string, std::string> pathValues;  // filled by the router from "{name}"
  std::stop_token stop;                           // requested when the server shuts down
  // Whether it brings a valid session or token, as found from its header by
  // the server's admission check; unset until something has looked.
  std::optional<bool> signedIn;

  // Declared body: its length from Content-Length, or chunked (length unknown).
  std::uint64_t contentLength = 0;
  bool chunked = false;

  Request() = default;
  // A request whose body comes from memory (tests, in-process calls).
  static Request make(std::string method, std::string path, std::string body = {});

  bool declaresBody() const { return chunked || contentLength > 0; }

  // The first query value of `name`, "" when absent.
  std::string queryValue(std::string_view name) const;
  // The path value captured by "{name}", "" when the route has none of that name.
  std::string pathValue(std::string_view name) const;
  // The path value read as a base-10 signed 64-bit number: text that is not a
  // number gives 0, a number beyond the range the largest (or smallest) value.
  std::int64_t pathInt(std::string_view name) const;
  // The first cookie of that name (from every Cookie field), or nullopt.
  std::optional<std::string> cookie(std::string_view name) const;

  // The whole body, when it is at most `limit` bytes (a request without a body
  // reads as ""). May be called once; later calls fail with Broken.
  std::expected<std::string, BodyError> readBody(std::size_t limit);

  // For the server, before the handler runs: the whole body as it came...
  void setBody(std::string body) { body_ = std::move(body); }
  // ...or word that it was longer than the route takes, and was not kept.
  void setBodyTooLarge() { tooLarge_ = true; }

 private:
  std::string body_;
  bool tooLarge_ = false;
  bool read_ = false;
};

// What the server learns of a request from its header alone, before it reads
// any of the body.
struct Admission {
  // The request is answered with what the check wrote into the answer; its
  // body is not read and the handler does not run.
  bool refused = false;
  // The handler answers from memory and never waits.
  bool quick = false;
  // The request brings a valid session or token.
  bool trusted = false;
  // The longest body the handler takes; a longer one is not read.
  std::uint64_t bodyLimit = 0;
};

// Runs on the server's network thread for every request header: must not block.
using Admit = std::function<Admission(Request&, Response&)>;

// The body of a streaming answer (a file, the status stream), produced piece by
// piece as the client takes it, so that a slow client or an open stream holds
// no thread. The server calls pull() on one of its network threads, never two
// at once, and only once the bytes of the previous call are sent; pull() must
// not block (reading a local file is fine).
class BodySource {
 public:
  enum class Pull {
    More,  // `out` holds the next bytes; ask again once they are sent
    Wait,  // nothing to send now: `wake` is called once (any thread) when there may be
    End,   // the body is complete (`out` may hold its last bytes)
  };
  using Wake = std::function<void()>;

  virtual ~BodySource() = default;
  // `out` is empty on entry. On Wait, `wake` may also be called at once or
  // never (the source then ends only with the connection).
  virtual Pull pull(std::string& out, const Wake& wake) = 0;
};

struct Response {
  int status = 200;
  Headers headers;
  // Empty when the handler starts, but it may come with room: the server hands
  // in the buffer of the connection's last answer, which respond() writes into.
  std::string body;
  // When set, the body comes from this source after status and headers have
  // been sent, instead of from `body`.
  std::shared_ptr<BodySource> source;
  // The number of bytes `source` gives, when known in advance: the answer then
  // carries it as Content-Length (also for HEAD, where `source` is not pulled),
  // and a source that ends short ends the connection.
  std::optional<std::uint64_t> sourceLength;
};

using Handler = std::function<void(Request&, Response&)>;

// A header value part without the spaces and tabs around it.
std::string_view trimBlanks(std::string_view s);

// "/a/./b/../c//d/" -> "/a/c/d/": removes "." and ".." segments and empty ones,
// keeps a trailing "/", always starts with "/".
std::string cleanPath(std::string_view path);

}  // namespace bw::web
