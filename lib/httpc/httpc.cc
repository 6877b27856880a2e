/*
 * Performs one blocking HTTP exchange per call over libcurl and provides the escaping helpers that
 * build URLs and forms. Do first parses the URL with ParseURL, which CheckURL also uses, so both
 * accept the same URLs. It then fills a fresh easy handle, runs it, and sorts the result by
 * whether a status arrived: without one the call is an error, with one it is a Response that may
 * carry read_error. No handle outlives its call, so the only state calls share is libcurl's
 * process-wide set-up.
 */
#include "lib/httpc/httpc.h"

#include <curl/curl.h>
#include <glog/logging.h>

#include <cctype>
#include <cstdlib>
#include <memory>

namespace httpc {
namespace {

// libcurl's process set-up, once, before the first handle.
void GlobalInit() {
  // The function-local static makes the set-up run once even when several threads make their first
  // request together.
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)init;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct URLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// libcurl's write callback, called once per piece of the body. Returning anything but the number
// of bytes offered would make libcurl abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Loopback targets never go through a proxy, whatever the environment says
// (a proxy could not reach them anyway).
std::string NoProxy() {
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return list + "," + v;
  }
  return list;
}

// The URL parsed by libcurl's own parser (the one the transfer uses), without
// guessing a missing scheme.
base::Result<std::unique_ptr<CURLU, URLDeleter>> ParseURL(std::string_view url) {
  std::unique_ptr<CURLU, URLDeleter> u(curl_url());
  if (!u) return base::New("out of memory");
  std::string text(url);
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    return base::Errorf("parse %q: %s", text, curl_url_strerror(rc));
  }
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return base::Errorf("parse %q: no scheme", text);
  std::string s(scheme);
  curl_free(scheme);
  // libcurl's parser also accepts other schemes it was built with, such as ftp, so the limit to
  // http and https is set here.
  if (s != "http" && s != "https") return base::Errorf("unsupported protocol scheme %q", s);
  char* host = nullptr;
  bool has_host = curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr && *host != '\0';
  curl_free(host);
  if (!has_host) return base::Errorf("parse %q: no host in request URL", text);
  return u;
}

}  // namespace

base::Error CheckURL(std::string_view url) {
  auto parsed = ParseURL(url);
  return parsed.ok() ? base::Error() : parsed.error();
}

// Sets up a new handle, performs the transfer on the calling thread and turns libcurl's code and
// the status into a Result. The parsed URL, the header list, the error buffer and both bodies are
// handed over as pointers, so they have to stay in place until curl_easy_perform returns.
base::Result<Response> Do(const Request& req, const Options& options) {
  GlobalInit();
  using ParsedURL = std::unique_ptr<CURLU, URLDeleter>;
  BASE_ASSIGN_OR_RETURN(ParsedURL url, ParseURL(req.url));
  std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
  if (!h) return base::New("cannot start an HTTP request: out of memory");
  CURL* c = h.get();

  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto add_header = [&](const std::string& line) {
    // Append returns the head of the list, which is the same node from the second line on. The old
    // pointer therefore has to be released before the reset, or reset would free the list it is
    // about to own.
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next != nullptr) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  for (const auto& [name, value] : req.headers) add_header(name + ": " + value);
  // Bodies go out at once instead of after a 100-continue round.
  add_header("Expect:");

  Response resp;
  char error_text[CURL_ERROR_SIZE] = {0};
  std::string no_proxy = NoProxy();
  curl_easy_setopt(c, CURLOPT_CURLU, url.get());
  // Keeps libcurl from using signals for its time-outs, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  // One redirect more fails the transfer, but a status has arrived by then, so the caller gets a
  // Response with read_error set.
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  // libcurl reads a total time-out of 0 as no limit at all.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_USERAGENT, "tessaro");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &resp.body);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    // Tells libcurl that no body follows. Merely renaming the method to HEAD would leave it
    // waiting for the bytes that Content-Length announces.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
    // libcurl does not copy this buffer. The explicit size lets a body contain zero bytes and
    // makes an empty POST send "Content-Length: 0".
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // The error buffer is more specific but can stay empty, and then the general text for the code
  // is used.
  std::string why = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(rc));
  std::string method = req.method;
  // A status of 0 means that no answer began. With any other status the failure came later, and
  // what was read is kept.
  if (rc != CURLE_OK && status == 0) {
    VLOG(3) << base::Sprintf("%s %s: %s", method, req.url, why);
    // As Go's client words it: `Post "http://…": …`.
    std::string verb = method;
    // Lowers all but the first letter, so "POST" becomes "Post". The cast matters because tolower
    // is undefined for negative values.
    for (size_t i = 1; i < verb.size(); ++i) verb[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(verb[i])));
    return base::Errorf("%s %q: %s", verb, req.url, why);
  }
  resp.status = static_cast<int>(status);
  if (rc != CURLE_OK) resp.read_error = base::Errorf("reading the answer of %s %q: %s", method, req.url, why);
  VLOG(3) << base::Sprintf("%s %s: status %d, %d bytes%s", method, req.url, resp.status,
                           static_cast<int64_t>(resp.body.size()), rc != CURLE_OK ? " (incomplete: " + why + ")" : "");
  return resp;
}

namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Copies the bytes that keep accepts and writes the others as % and two hex digits. Working on
// unsigned char keeps the shift an index from 0 to 15: byte 0xC3 gives 12 and 3, hence "%C3".
// Multi-byte UTF-8 characters are escaped byte by byte.
template <class Keep>
std::string Escape(std::string_view text, bool space_as_plus, Keep keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (keep(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && space_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string PathEscape(std::string_view segment) {
  // A slash is not in the kept set, so a segment cannot split into two, and an already escaped
  // "%20" becomes "%2520".
  return Escape(segment, false, [](unsigned char c) {
    return Unreserved(c) || std::string_view("$&+,:;=@").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// A literal plus becomes "%2B", so it cannot be confused with an escaped space.
std::string QueryEscape(std::string_view value) { return Escape(value, true, Unreserved); }

void GoFormat(base::Printer& p, const Bytes& b, const base::FormatSpec& spec) { p.Bytes(b.data, spec); }

}  // namespace httpc
