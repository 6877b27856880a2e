/*
 * Wraps a Handler in checks of the request's headers, made before the wrapped handler sees the
 * request. Each wrapper returns a closure that owns `next`, so wrappers can be nested in a chain,
 * and one that answers by itself returns without calling `next`. WithCors adds the headers that
 * let a page read the answer, while WithSiteCheck and WithHostCheck refuse the request with status
 * code 7. The closures hold only what they got when they were built, so nothing carries over from
 * one request to the next.
 */
#include "lib/http/cors.h"

#include <strings.h>

#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/http/gateway.h"
#include "lib/http/server.h"

namespace http {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool AllowedMethod(std::string_view m) { return m == "GET" || m == "POST" || m == "HEAD" || m == "OPTIONS"; }

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The host of a Host header ("example.com:80" gives "example.com", "[::1]:80" gives "::1").
std::string HostPart(std::string_view host) {
  std::string h, port;
  if (SplitHostPort(host, &h, &port)) return h;
  // Reached when there is no port to split off: "[::1]" gives "::1", and "example.com" comes back
  // as it is.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

}  // namespace

bool IsLoopbackOrigin(std::string_view origin) {
  std::string_view rest;
  if (origin.size() > 7 && EqualFold(origin.substr(0, 7), "http://")) {
    rest = origin.substr(7);
  } else if (origin.size() > 8 && EqualFold(origin.substr(0, 8), "https://")) {
    rest = origin.substr(8);
  } else {
    return false;
  }
  std::string_view host = rest;
  // An IPv6 literal has colons of its own, so the port is looked for after the bracket:
  // "[::1]:8080" gives the host "[::1]" and the rest ":8080".
  if (!rest.empty() && rest.front() == '[') {
    size_t end = rest.find(']');
    if (end == std::string_view::npos) return false;
    host = rest.substr(0, end + 1);
    rest = rest.substr(end + 1);
  } else {
    size_t colon = rest.find(':');
    host = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon);
  }
  if (!rest.empty() && !(rest.front() == ':' && AllDigits(rest.substr(1)))) return false;
  return EqualFold(host, "localhost") || host == "127.0.0.1" || host == "[::1]";
}

Handler WithCors(Handler next) {
  return [next = std::move(next)](const Request& req, ResponseWriter& w) {
    std::string_view origin = req.headers.Get("Origin").value_or("");
    std::string_view requested = req.headers.Get("Access-Control-Request-Method").value_or("");
    bool allowed_origin = !origin.empty() && IsLoopbackOrigin(origin);
    // An OPTIONS request without Access-Control-Request-Method is no pre-flight and goes on to
    // `next`.
    if (req.method == "OPTIONS" && !requested.empty()) {
      w.headers().Add("Vary", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
      if (allowed_origin && AllowedMethod(requested)) {
        w.headers().Add("Access-Control-Allow-Origin", std::string(origin));
        w.headers().Add("Access-Control-Allow-Methods", std::string(requested));
        std::string headers;
        for (std::string_view h : req.headers.Values("Access-Control-Request-Headers")) {
          if (h.empty()) continue;
          if (!headers.empty()) headers += ", ";
          headers += h;
        }
        if (!headers.empty()) w.headers().Add("Access-Control-Allow-Headers", headers);
        w.headers().Add("Access-Control-Allow-Credentials", "true");
      }
      // A refused pre-flight gets 204 as well; the browser sees the refusal in the absent Allow
      // headers.
      w.Send(204, "");
      return;
    }
    // Headers are added before `next` runs, because `next` sends the response.
    w.headers().Add("Vary", "Origin");
    if (allowed_origin && AllowedMethod(req.method)) {
      w.headers().Add("Access-Control-Allow-Origin", std::string(origin));
      w.headers().Add("Access-Control-Allow-Credentials", "true");
    }
    next(req, w);
  };
}

namespace {

// Whether `origin` names the server the request was sent to: the scheme
// followed by exactly the Host header.
bool SameOrigin(std::string_view origin, std::string_view host) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (origin.size() > scheme.size() && EqualFold(origin.substr(0, scheme.size()), scheme)) {
      return !host.empty() && EqualFold(origin.substr(scheme.size()), host);
    }
  }
  return false;
}

std::string QuoteHeader(std::string_view value) { return base::Sprintf("%q", base::ClipForMessage(value)); }

}  // namespace

Handler WithSiteCheck(Handler next) {
  return [next = std::move(next)](const Request& req, ResponseWriter& w) {
    // A request without an Origin passes this test, as command-line clients usually send none.
    if (std::optional<std::string_view> origin = req.headers.Get("Origin")) {
      if (!IsLoopbackOrigin(*origin) && !SameOrigin(*origin, req.headers.Get("Host").value_or(""))) {
        WriteStatus(w, 7, base::Sprintf("cross-site request refused: the origin %s is not allowed", QuoteHeader(*origin)));
        return;
      }
    }
    bool state_changing = req.method != "GET" && req.method != "HEAD" && req.method != "OPTIONS";
    if (state_changing && EqualFold(req.headers.Get("Sec-Fetch-Site").value_or(""), "cross-site")) {
      WriteStatus(w, 7, "cross-site request refused: a page of another site sent it (Sec-Fetch-Site: cross-site)");
      return;
    }
    next(req, w);
  };
}

Handler WithHostCheck(Handler next, std::vector<std::string> listen_addresses) {
  std::vector<std::string> hosts;
  for (const std::string& a : listen_addresses) {
    std::string h, port;
    // An address without a host is left out, so a missing Host header, which becomes an empty
    // string below, cannot match an entry.
    if (SplitHostPort(a, &h, &port) && !h.empty()) hosts.push_back(h);
  }
  return [next = std::move(next), hosts = std::move(hosts)](const Request& req, ResponseWriter& w) {
    std::optional<std::string_view> header = req.headers.Get("Host");
    std::string host = header ? HostPart(*header) : "";
    bool ok = !host.empty() && (IsLoopbackHost(host) || HostPart(req.local) == host);
    for (const std::string& h : hosts) ok = ok || EqualFold(h, host);
    if (!ok) {
      WriteStatus(w, 7,
                  base::Sprintf("the Host header %s names neither a loopback host nor a listen address",
                                QuoteHeader(header.value_or(""))));
      return;
    }
    next(req, w);
  };
}

}  // namespace http
