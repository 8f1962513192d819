// Sockets on Windows. No address-reuse option is set: on Windows SO_REUSEADDR
// would let the panel take a port that another program listens on, and an
// address held only by connections of an ended process is free already.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include "desktop/sockets.hpp"
#include "desktop/windows/spawn.hpp"

namespace bw::desktop {

void prepareListeningSocket(SocketHandle socket) {
  // Programs this one starts (the restarted program, the engine) must not hold it.
  SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

void shutDownAndClose(SocketHandle socket) {
  auto s = static_cast<SOCKET>(socket);
  shutdown(s, SD_BOTH);
  closesocket(s);
}

std::string listenFailure(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
      rc != 0) {
    return systemErrorText(static_cast<DWORD>(rc));
  }
  std::string reason = "cannot listen";
  SOCKET s = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
  if (s == INVALID_SOCKET) {
    reason = systemErrorText(static_cast<DWORD>(WSAGetLastError()));
  } else {
    prepareListeningSocket(static_cast<SocketHandle>(s));
    if (bind(s, found->ai_addr, static_cast<int>(found->ai_addrlen)) != 0 || listen(s, 1) != 0) {
      reason = systemErrorText(static_cast<DWORD>(WSAGetLastError()));
    }
    closesocket(s);
  }
  freeaddrinfo(found);
  return reason;
}

}  // namespace bw::desktop
