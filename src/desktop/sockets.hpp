// What the panel server needs from the system's sockets beyond Boost.Asio: the
// options of its listening socket, closing that socket under a waiting thread,
// and the system's reason when an address cannot be listened on. One
// implementation per platform (posix/, windows/). Thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace bw::desktop {

// The system's socket handle: a file descriptor on POSIX, a SOCKET on Windows.
using SocketHandle = std::intptr_t;

// Readies a socket that is about to listen: it may take an address that
// connections of an ended process still hold (never a port another listener
// has), and programs this process starts do not inherit it.
void prepareListeningSocket(SocketHandle socket);

// Shuts the socket down both ways, which wakes a thread blocked on it, and closes it.
void shutDownAndClose(SocketHandle socket);

// Why listening on `host`:`port` fails, in the system's words ("Address already
// in use"), learnt by trying once; "cannot listen" when the trial works.
std::string listenFailure(const std::string& host, int port);

}  // namespace bw::desktop
