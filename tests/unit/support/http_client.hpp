// Test support: a plain HTTP/1.1 client over a raw socket, so tests control every
// byte they send (headers, lengths, chunked bodies, stalled readers) and see
// every byte the server writes.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bw::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  int status = 0;  // 0: no answer could be read
  HeaderList headers;
  std::string body;  // chunked bodies decoded

  // The first value of that header ("" when absent); names without regard to case.
  std::string header(std::string_view name) const;
  std::vector<std::string> headersNamed(std::string_view name) const;
};

// Parses one whole answer (status line, headers, body).
HttpReply parseReply(std::string_view raw);

// The request text: the request line, "Host: 127.0.0.1:<port>" unless given,
// the headers, "Content-Length" for a body (or an empty POST/PUT/PATCH/DELETE)
// unless a length or chunked encoding is given, then the body.
std::string requestText(int port, std::string_view method, std::string_view target,
                        const HeaderList& headers, std::string_view body, bool close);

class HttpConnection {
 public:
  // Connects to 127.0.0.1:port; `receiveBuffer` > 0 shrinks the socket's
  // receive buffer first (for clients that stop reading); `from`, when given, is
  // the IPv4 address the connection comes from (any of 127.0.0.0/8 serves).
  explicit HttpConnection(int port, int receiveBuffer = 0, const char* from = nullptr);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  // Tells the peer nothing more will be sent (the read side stays open).
  void finishSending();

  // Reads until `ready(everything received so far)` holds, the peer closes or
  // `limit` passes (real time); returns whether `ready` held.
  bool readUntil(const std::function<bool(std::string_view)>& ready,
                 std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Reads until the peer closes the connection.
  bool readToEnd(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Whether the peer has closed (reads what is pending without waiting long).
  bool peerClosed();

  const std::string& received() const { return received_; }
  void clearReceived() { received_.clear(); }
  void close();

 private:
  int fd_ = -1;
  bool eof_ = false;
  std::string received_;
};

// One request on a fresh connection with "Connection: close"; the whole answer.
HttpReply httpRequest(int port, std::string_view method, std::string_view target,
                      const HeaderList& headers = {}, std::string_view body = {});
// The same from the IPv4 address `from`.
HttpReply httpRequestFrom(const char* from, int port, std::string_view method,
                          std::string_view target, const HeaderList& headers = {},
                          std::string_view body = {});

}  // namespace bw::test
