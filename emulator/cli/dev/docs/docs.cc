#include "emulator/cli/dev/docs/docs.h"

#include <glog/logging.h>

#include <string>
#include <utility>
#include <vector>

#include "core/docgen/docgen.h"
#include "core/docgen/html.h"
#include "lib/base/format.h"

namespace tessaro::docs {
namespace {

struct Nav {
  std::string_view Href;
  std::string_view Title;
};

// Relative links, so that from a page of one service they lead to the pages
// of the same service.
constexpr Nav kNavs[] = {
    {"directive.md", "Directive"},       {"query.md", "Query"},   {"mutation.md", "Mutation"},
    {"object.md", "Object"},             {"input_object.md", "Input Object"},
    {"scalar.md", "Scalar"},             {"enum.md", "Enum"},
};

constexpr std::string_view kNoPage = "<h1> no doc page found </h1>";

constexpr std::string_view kPageHead = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Corvane Tessaro Docs Site</title>
<link rel="stylesheet" href="https://stackpath.bootstrapcdn.com/bootstrap/4.3.1/css/bootstrap.min.css" integrity="sha384-ggOyR0iXCbMQv3Xipma34MD+dH/1fQ784/j6cY/iJTQUOhcWr7x9JvoRxT2MZw1T" crossorigin="anonymous">
</head>
<body>
<main>
<div class="container">
<header class="d-flex justify-content-center py-3">
<ul class="nav nav-pills">
)";

constexpr std::string_view kPageMiddle = R"(</ul>
</header>
</div>
<div class="container">
)";

constexpr std::string_view kPageTail = R"(</div>
</main>
</body>
</html>
)";

void AppendEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
}

// The page around `fragment`, which is inserted as it is: it is the
// renderer's HTML, which never holds raw HTML of the Markdown.
std::string Page(std::string_view fragment) {
  std::string out(kPageHead);
  for (const Nav& nav : kNavs) {
    out += "<li class=\"nav-item\"><a class=\"nav-link\" href=\"";
    AppendEscaped(out, nav.Href);
    out += "\">";
    AppendEscaped(out, nav.Title);
    out += "</a></li>\n";
  }
  out += kPageMiddle;
  out += fragment;
  if (!fragment.empty() && fragment.back() != '\n') out += '\n';
  out += kPageTail;
  return out;
}

bool IsNameStart(char c) { return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

bool IsGraphQLName(std::string_view s) {
  if (s.empty() || !IsNameStart(s[0])) return false;
  for (char c : s) {
    if (!IsNameChar(c)) return false;
  }
  return true;
}

// A path segment as it goes back into a URL: the path was decoded, so
// everything but the characters a path may hold plainly is escaped again
// (a service id from the request never puts a line break into a header).
std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (IsNameChar(static_cast<char>(c)) || std::string_view("-.~$&+,/:;=@").find(static_cast<char>(c)) !=
                                                std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void Redirect(http::ResponseWriter& w, int status, std::string_view location) {
  w.headers().Set("Location", EscapePath(location));
  w.Send(status, "");
}

void SendText(http::ResponseWriter& w, int status, std::string_view text) {
  w.headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.Send(status, text);
}

std::vector<std::string_view> Segments(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string_view> out;
  if (path.empty()) {
    out.push_back(path);
    return out;
  }
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

void ServePage(const Server& server, const std::string& service_id, std::string_view page,
               http::ResponseWriter& w) {
  base::Result<std::shared_ptr<const graphql::Schema>> schema =
      server.schema ? server.schema(service_id) : base::Result<std::shared_ptr<const graphql::Schema>>(
                                                      base::Errorf("no schema found for service %q.", service_id));
  if (schema.ok() && *schema == nullptr) schema = base::Errorf("no schema found for service %q.", service_id);
  if (!schema.ok()) {
    SendText(w, 404, schema.error().Message());
    return;
  }
  base::Result<docgen::Pages> pages = docgen::GenerateMarkDown(**schema);
  if (!pages.ok()) {
    SendText(w, 500, pages.error().Message());
    return;
  }
  int status = 200;
  std::string fragment;
  if (auto it = pages->find(std::string(page)); it != pages->end()) {
    fragment = AddHeadingIDs(docgen::MarkdownToHTML(it->second));
  } else {
    status = 404;
    fragment = kNoPage;
  }
  w.headers().Set("Content-Type", "text/html; charset=utf-8");
  w.Send(status, Page(fragment));
}

void Serve(const Server& server, const http::Request& req, http::ResponseWriter& w) {
  // The router in front: an unclean path moves for good to its clean form.
  std::string clean = CleanPath(req.path);
  if (clean != req.path) {
    std::string location = EscapePath(clean);
    if (!req.query.empty()) location += "?" + req.query;
    w.headers().Set("Location", location);
    w.Send(301, "");
    return;
  }
  LOG(INFO) << base::Sprintf("Docs Server: %v %v", req.method, req.path);
  std::vector<std::string_view> segments = Segments(req.path);
  switch (segments.size()) {
    case 2:
      Redirect(w, 307, base::Sprintf("/docs/%s/query.md", segments[1]));
      return;
    case 3:
      ServePage(server, std::string(segments[1]), segments[2], w);
      return;
    default: {
      std::string local = server.local_service_id ? server.local_service_id() : "";
      Redirect(w, 307, base::Sprintf("/docs/%s/query.md", local));
      return;
    }
  }
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> kept;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(start, slash - start);
    if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!seg.empty() && seg != ".") {
      kept.push_back(seg);
    }
    start = slash + 1;
  }
  std::string out;
  for (std::string_view seg : kept) {
    out += '/';
    out += seg;
  }
  if (out.empty()) return "/";
  if (path.back() == '/') out += '/';
  return out;
}

std::string AddHeadingIDs(std::string_view html) {
  std::string out;
  out.reserve(html.size() + html.size() / 16);
  size_t pos = 0;
  while (true) {
    // cmark writes every heading as a bare "<hN>": raw HTML never reaches
    // the page and text is escaped, so these are the headings.
    size_t open = html.find("<h", pos);
    if (open == std::string_view::npos) break;
    const bool heading = open + 4 <= html.size() && html[open + 2] >= '1' && html[open + 2] <= '6' &&
                         html[open + 3] == '>';
    if (!heading) {
      out.append(html.substr(pos, open + 2 - pos));
      pos = open + 2;
      continue;
    }
    const char level = html[open + 2];
    const std::string close = std::string("</h") + level + ">";
    const size_t body = open + 4;
    const size_t end = html.find(close, body);
    if (end == std::string_view::npos) break;
    std::string_view text = html.substr(body, end - body);
    std::string_view name;
    if (text.ends_with('}')) {
      size_t brace = text.rfind("{#");
      if (brace != std::string_view::npos) {
        std::string_view candidate = text.substr(brace + 2, text.size() - brace - 3);
        if (IsGraphQLName(candidate)) {
          name = candidate;
          text = text.substr(0, brace);
          while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
        }
      }
    }
    out.append(html.substr(pos, open - pos));
    if (name.empty()) {
      out.append(html.substr(open, end + close.size() - open));
    } else {
      out += "<h";
      out += level;
      out += " id=\"";
      out += name;  // a GraphQL name needs no escaping
      out += "\">";
      out += text;
      out += close;
    }
    pos = end + close.size();
  }
  out.append(html.substr(pos));
  return out;
}

http::Handler NewHandler(Server server) {
  return [server = std::move(server)](const http::Request& req, http::ResponseWriter& w) { Serve(server, req, w); };
}

}  // namespace tessaro::docs
