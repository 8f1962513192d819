/*
 * Writes HTTP/1.1 requests as plain text, sends them over a loopback socket and parses what comes
 * back. httpRequest() goes through httpRequestFrom(), which joins the parts: requestText() builds
 * the bytes, HttpConnection carries them and parseReply() splits the answer. A connection gathers
 * everything it reads in received_, and each wait is a readUntil() with a different condition.
 * Failures show as false results, or as a reply with status 0.
 */
#include "support/http_client.hpp"

#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bw::test {

namespace {

// Sizes are compared first because string_view data need not end in a NUL; the comparison then
// stays within both names.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool hasHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (sameName(k, name)) return true;
  }
  return false;
}

// Joins the chunks: "5\r\nhello\r\n0\r\n\r\n" gives "hello". The size is hexadecimal, and strtoul
// stops at a ";", so chunk extensions are ignored. Decoding ends at the zero chunk or at one whose
// data was cut short, which is left out whole.
std::string dechunk(std::string_view raw) {
  std::string out;
  while (!raw.empty()) {
    auto eol = raw.find("\r\n");
    if (eol == std::string_view::npos) break;
    std::size_t size = std::strtoul(std::string(raw.substr(0, eol)).c_str(), nullptr, 16);
    raw.remove_prefix(eol + 2);
    if (size == 0 || size > raw.size()) break;
    out.append(raw.substr(0, size));
    raw.remove_prefix(std::min(raw.size(), size + 2));
  }
  return out;
}

}  // namespace

std::string HttpReply::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (sameName(k, name)) return v;
  }
  return {};
}

std::vector<std::string> HttpReply::headersNamed(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (sameName(k, name)) out.push_back(v);
  }
  return out;
}

HttpReply parseReply(std::string_view raw) {
  HttpReply reply;
  auto end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos || !raw.starts_with("HTTP/1.")) return reply;
  std::string_view head = raw.substr(0, end);
  std::string_view body = raw.substr(end + 4);
  auto eol = head.find("\r\n");
  std::string_view statusLine = head.substr(0, eol);
  // "HTTP/1.1 " takes nine characters, so the code starts at offset 9: "HTTP/1.1 200 OK" gives
  // 200.
  reply.status = std::atoi(std::string(statusLine.substr(9, 3)).c_str());
  head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  while (!head.empty()) {
    eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  // Chunked encoding goes before Content-Length, as HTTP requires. With neither, the body is
  // everything up to the end of the input, which suits a connection the server closes.
  if (sameName(reply.header("Transfer-Encoding"), "chunked")) {
    reply.body = dechunk(body);
  } else if (std::string length = reply.header("Content-Length"); !length.empty()) {
    reply.body = std::string(body.substr(0, std::strtoull(length.c_str(), nullptr, 10)));
  } else {
    reply.body = std::string(body);
  }
  return reply;
}

std::string requestText(int port, std::string_view method, std::string_view target,
                        const HeaderList& headers, std::string_view body, bool close) {
  std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  if (!hasHeader(headers, "Host")) text += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [k, v] : headers) text += k + ": " + v + "\r\n";
  // These methods announce "Content-Length: 0" even without a body; a GET without one sends no
  // length.
  bool bodyMethod = method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
  if ((!body.empty() || bodyMethod) && !hasHeader(headers, "Content-Length") &&
      !hasHeader(headers, "Transfer-Encoding")) {
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  if (close) text += "Connection: close\r\n";
  text += "\r\n";
  text += body;
  return text;
}

HttpConnection::HttpConnection(int port, int receiveBuffer, const char* from) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // Set before connect(), because the TCP window scale is agreed during the handshake.
  if (receiveBuffer > 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  // The local port stays 0, so the system picks a free one on the given address.
  if (from != nullptr) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close();
      return;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
}

HttpConnection::~HttpConnection() { close(); }

void HttpConnection::finishSending() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// Setting fd_ to -1 lets the destructor follow an explicit close() without closing a descriptor
// twice.
void HttpConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// send() may take part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed peer
// into an error return instead of a SIGPIPE that would end the test program.
bool HttpConnection::send(std::string_view bytes) {
  while (!bytes.empty() && fd_ >= 0) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return bytes.empty();
}

// The condition is tried before any read, so bytes from earlier calls count; clearReceived()
// starts afresh. A poll that times out or is interrupted goes round again, and the deadline check
// decides. A read error counts as the end, like a close by the peer, and eof_ then stays set.
bool HttpConnection::readUntil(const std::function<bool(std::string_view)>& ready,
                               std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!ready(received_)) {
    if (fd_ < 0 || eof_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return ready(received_);
    }
    received_.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

bool HttpConnection::readToEnd(std::chrono::milliseconds limit) {
  // The condition never holds, so the end of the stream or the limit stops the loop, and eof_
  // tells which.
  readUntil([](std::string_view) { return false; }, limit);
  return eof_;
}

// Bytes that arrive during these 50 ms are kept in received_, so the check loses no data.
bool HttpConnection::peerClosed() {
  readUntil([](std::string_view) { return false; }, std::chrono::milliseconds(50));
  return eof_;
}

HttpReply httpRequest(int port, std::string_view method, std::string_view target,
                      const HeaderList& headers, std::string_view body) {
  return httpRequestFrom(nullptr, port, method, target, headers, body);
}

HttpReply httpRequestFrom(const char* from, int port, std::string_view method,
                          std::string_view target, const HeaderList& headers,
                          std::string_view body) {
  HttpConnection conn(port, 0, from);
  // A failed connection shows up here, as send() refuses bytes without a socket. "Connection:
  // close" (the final true) lets readToEnd() finish when the server is done rather than at the
  // limit; after a timeout, whatever has arrived is parsed.
  if (!conn.send(requestText(port, method, target, headers, body, true))) return {};
  // Generous: under the thread sanitizer the server takes seconds to read the
  // rest of a refused 100 MiB upload before it answers.
  conn.readToEnd(std::chrono::seconds(60));
  return parseReply(conn.received());
}

}  // namespace bw::test
