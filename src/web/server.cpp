#include "web/server.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

namespace bw {

std::string joinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

namespace {

// httplib only says whether binding worked; bind once more ourselves to learn why not.
std::string bindFailure(const std::string& host, int port) {
  std::string where = "listen tcp " + joinHostPort(host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return where + ": " + ::gai_strerror(rc);
  }
  std::string reason = "cannot listen";
  int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (fd < 0) {
    reason = std::strerror(errno);
  } else {
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, 1) != 0) {
      reason = std::strerror(errno);
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return where + ": " + reason;
}

}  // namespace

struct PanelServer::Impl {
  httplib::Server http;
};

PanelServer::PanelServer() : impl_(std::make_unique<Impl>()) {
  auto& http = impl_->http;
  http.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // A restarted program must not inherit the listening socket.
    ::fcntl(sock, F_SETFD, FD_CLOEXEC);
  });
  http.set_read_timeout(std::chrono::seconds(10));
  auto notFound = [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("{\"error\":\"not found\"}\n", "application/json; charset=utf-8");
  };
  http.Get(".*", notFound);
  http.Post(".*", notFound);
  http.Put(".*", notFound);
  http.Delete(".*", notFound);
  http.Patch(".*", notFound);
  http.Options(".*", notFound);
}

PanelServer::~PanelServer() { stop(); }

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

void PanelServer::stop() { impl_->http.stop(); }

}  // namespace bw
