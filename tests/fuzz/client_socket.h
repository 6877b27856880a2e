#pragma once

// The serving loops' targets: a connected pair of sockets whose client side
// says its bytes and then shuts its writing side.

#include <sys/socket.h>

#include <string_view>

namespace fuzzsocket {

// Fills pair[0] (the client) and pair[1] (the server's side), each with room
// for a whole input; false when no pair could be made.
inline bool Pair(int pair[2]) {
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return false;
  int big = 4 << 20;
  for (int i = 0; i < 2; ++i) {
    setsockopt(pair[i], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(pair[i], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  return true;
}

// Writes `bytes` on `fd` as far as the other side takes them.
inline void SendAll(int fd, std::string_view bytes) {
  for (size_t sent = 0; sent < bytes.size();) {
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
}

// A pair whose client has said all of `bytes` at once and nothing more.
inline bool ClientSaysAll(std::string_view bytes, int pair[2]) {
  if (!Pair(pair)) return false;
  SendAll(pair[0], bytes);
  shutdown(pair[0], SHUT_WR);
  return true;
}

}  // namespace fuzzsocket
