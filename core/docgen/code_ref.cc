// addCodeRef: links from code spans to the entries of the pages.
//
// A page of an engine schema holds thousands of code spans and the schema
// thousands of types, so instead of replacing every form of every name across
// the page, the page is scanned once: each backquoted text is read as a type
// form or a directive and looked up by name.

#include <cctype>
#include <string>
#include <string_view>

#include "core/docgen/docgen.h"
#include "lib/base/format.h"

namespace tessaro::docgen::internal {
namespace {

// The named type of a form N, N!, [N], [N]!, [N!] or [N!]!; empty for any
// other text.
std::string_view FormName(std::string_view form) {
  if (form.starts_with('[')) {
    form.remove_prefix(1);
    if (form.ends_with("]!")) {
      form.remove_suffix(2);
    } else if (form.ends_with(']')) {
      form.remove_suffix(1);
    } else {
      return {};
    }
  }
  if (form.ends_with('!')) form.remove_suffix(1);
  // A name holds none of these; the lookup would miss, this only keeps forms
  // such as [[N]] or N!! from reading as N.
  if (form.empty() || form.find_first_of("[]!` ") != std::string_view::npos) return {};
  return form;
}

// The link for one backquoted text, or "" when it names nothing. Internal
// definitions (of the sources "meta" and "generated_directive") are on no
// page, so a link to them would lead nowhere: their names stay plain code.
std::string LinkFor(const graphql::Schema& schema, std::string_view code) {
  if (code.starts_with('@')) {
    std::string_view name = code.substr(1);
    const graphql::DirectiveDefinition* def = name.empty() ? nullptr : schema.FindDirective(name);
    if (def == nullptr || OriginOf(def->position) == Origin::kHidden) return {};
    return base::Sprintf("[`@%s`](directive.md#%s)", name, name);
  }
  std::string_view name = FormName(code);
  if (name.empty()) return {};
  const graphql::Definition* def = schema.FindType(name);
  if (def == nullptr || OriginOf(def->position) == Origin::kHidden) return {};
  std::string page(graphql::KindName(def->kind));
  for (char& c : page) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return base::Sprintf("[`%v`](%s.md#%v)", code, page, name);
}

}  // namespace

std::string addCodeRef(const graphql::Schema& schema, std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size() + text.size() / 16);
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, 3, " __") == 0) {
      escaped += " \\_\\_";
      i += 3;
    } else if (text.compare(i, 3, "'''") == 0) {
      escaped += "\"\"\"";
      i += 3;
    } else {
      escaped += text[i++];
    }
  }

  // Each backquote opens a candidate that ends at the next backquote. A
  // candidate that names something is replaced whole and the scan goes on
  // after it; otherwise its closing backquote may open the next candidate,
  // which is what replacing "`form`" everywhere in the text would find too.
  std::string out;
  out.reserve(escaped.size() + escaped.size() / 8);
  size_t i = 0;
  while (i < escaped.size()) {
    size_t open = escaped.find('`', i);
    if (open == std::string::npos) break;
    size_t close = escaped.find('`', open + 1);
    if (close == std::string::npos) break;
    out.append(escaped, i, open - i);
    std::string link = LinkFor(schema, std::string_view(escaped).substr(open + 1, close - open - 1));
    if (link.empty()) {
      out.append(escaped, open, close - open);
      i = close;
    } else {
      out += link;
      i = close + 1;
    }
  }
  out.append(escaped, i, std::string::npos);
  return out;
}

}  // namespace tessaro::docgen::internal
