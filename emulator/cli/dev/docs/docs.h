#pragma once

// The documentation pages of the dev server: /docs/<service>/<page>.md shows
// the reference page of a service's schema, rendered from the Markdown that
// docgen writes, inside a small page with a navigation bar.
//
//   /docs, /docs/, /docs/a/b/c/...   307 to the local service's query page
//   /docs/<service>[/]               307 to /docs/<service>/query.md
//   /docs/<service>/<page>           the page; 404 with the lookup's error
//                                    when the service has no schema, 404 with
//                                    the page frame when there is no such page
//   an unclean path (//, ., ..)      301 to the cleaned path
//
// Every method gets the same answers. The pages are generated anew for each
// request from the schema the server holds at that moment, so the handler
// keeps no state of its own.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/result.h"
#include "lib/graphql/schema.h"
#include "lib/http/http.h"

namespace tessaro::docs {

// What the pages read of the emulator server.
struct Server {
  // The current engine schema of a service, or the lookup's error (its text
  // is the 404 body: it names the known services).
  std::function<base::Result<std::shared_ptr<const graphql::Schema>>(const std::string& service_id)> schema;
  // The service the dev command loaded from its folder; empty when none.
  std::function<std::string()> local_service_id;
};

http::Handler NewHandler(Server server);

// The rendered page with an `id` on each heading that ends in an explicit
// anchor "{#Name}" (a GraphQL name), which is taken out of its text:
// "<h3>type Post {#Post}</h3>" becomes "<h3 id=\"Post\">type Post</h3>".
// Other headings are left alone.
std::string AddHeadingIDs(std::string_view html);

// The path as the router wants it: "." and ".." segments resolved, repeated
// slashes folded, a trailing slash kept.
std::string CleanPath(std::string_view path);

}  // namespace tessaro::docs
