/*
 * Prepares and closes listening sockets through plain POSIX calls, and explains a failed listen by
 * repeating the attempt on a short-lived socket of its own.
 */
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include "desktop/sockets.hpp"

namespace bw::desktop {

void prepareListeningSocket(SocketHandle socket) {
  int fd = static_cast<int>(socket);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

void shutDownAndClose(SocketHandle socket) {
  int fd = static_cast<int>(socket);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

std::string listenFailure(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return ::gai_strerror(rc);
  }
  std::string reason = "cannot listen";
  // Only the first address found is tried.
  int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (fd < 0) {
    reason = std::strerror(errno);
  } else {
    // Without the same options as a real listener, the trial could fail over leftover connections
    // and report a misleading reason.
    prepareListeningSocket(fd);
    if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, 1) != 0) {
      // errno is read before close(), which may overwrite it.
      reason = std::strerror(errno);
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return reason;
}

}  // namespace bw::desktop
