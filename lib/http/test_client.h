#pragma once

// A plain HTTP/1.1 client for tests of the serving loop: one connection per
// Fetch, and raw sockets for streams read piece by piece.

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace http::testing {

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names, trailers included
  std::string body;
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

// Sends one request to 127.0.0.1:`port` with "Host: 127.0.0.1:<port>" unless
// `headers` sets one.
Reply Fetch(std::string_view port, std::string method, std::string target, std::string body = "",
            std::vector<std::pair<std::string, std::string>> headers = {});

// A connected socket to 127.0.0.1:`port`.
int Connect(std::string_view port);

// Writes all of `data` to `fd`; false when the peer stopped taking it.
bool SendAll(int fd, std::string_view data);

// Sends up to `most` filler bytes without waiting: as many as the socket
// buffers of both ends take. Gives the number sent.
size_t SendWhatFits(int fd, size_t most);

// Reads from `fd` until the peer ends the connection or `wait` passes; a
// reset (rather than an orderly close) sets `*reset`.
std::string ReadToEnd(int fd, std::chrono::milliseconds wait, bool* reset);

// Reads from `fd` until `want` has arrived or about ten seconds passed.
bool ReadUntil(int fd, std::string* got, std::string_view want);

}  // namespace http::testing
