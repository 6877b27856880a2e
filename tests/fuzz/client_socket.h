#pragma once

// The serving loops' targets: a connected pair of sockets whose client side
// has said all of its bytes and then shut its writing side.

#include <sys/socket.h>

#include <string_view>

namespace fuzzsocket {

// Fills pair[0] (the client) and pair[1] (the server's side); false when no
// pair could be made.
inline bool ClientSaysAll(std::string_view bytes, int pair[2]) {
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return false;
  int big = 4 << 20;
  for (int i = 0; i < 2; ++i) {
    setsockopt(pair[i], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(pair[i], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  for (size_t sent = 0; sent < bytes.size();) {
    ssize_t n = send(pair[0], bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  shutdown(pair[0], SHUT_WR);
  return true;
}

}  // namespace fuzzsocket
