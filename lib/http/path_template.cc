/*
 * Parses URL path templates into a flat list of segments and matches paths against it. Parse cuts
 * off the verb, then reads literals and braces from left to right; a variable is stored only as a
 * range of segment indexes, so Match can compare segments without regard to variables and join the
 * captured ranges afterwards. Match relies on what Parse enforces: at least one segment, and "**"
 * only at the end.
 */
#include "lib/http/path_template.h"

#include "lib/base/format.h"
#include "lib/base/strings.h"

namespace http {
namespace {

std::vector<std::string_view> Split(std::string_view s) { return base::Split(s, "/"); }

}  // namespace

base::Result<PathTemplate> PathTemplate::Parse(std::string_view text) {
  PathTemplate t;
  t.text_ = std::string(text);
  auto fail = [&](std::string_view why) { return base::Errorf("invalid path template %q: %s", text, why); };
  if (text.empty() || text[0] != '/') return fail("must start with /");
  std::string_view rest = text.substr(1);
  // The verb follows the last ':' outside braces.
  size_t depth = 0, verb_at = std::string_view::npos;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '{') ++depth;
    if (rest[i] == '}') --depth;
    if (rest[i] == ':' && depth == 0) verb_at = i;
  }
  if (verb_at != std::string_view::npos) {
    t.verb_ = std::string(rest.substr(verb_at + 1));
    rest = rest.substr(0, verb_at);
    if (t.verb_.empty()) return fail("empty verb");
  }
  size_t i = 0;
  // Shared by plain segments and the inside of braces. Refusing braces here also rules out nested
  // variables.
  auto add_segments = [&](std::string_view segs) -> base::Error {
    for (std::string_view s : Split(segs)) {
      if (s.empty()) return fail("empty segment");
      if (s == "*") {
        t.segments_.push_back({Kind::kWild, ""});
      } else if (s == "**") {
        t.segments_.push_back({Kind::kDeep, ""});
      } else if (s.find_first_of("{}*=") != std::string_view::npos) {
        return fail("bad segment");
      } else {
        t.segments_.push_back({Kind::kLiteral, std::string(s)});
      }
    }
    return {};
  };
  while (i < rest.size()) {
    size_t end;
    if (rest[i] == '{') {
      end = rest.find('}', i);
      if (end == std::string_view::npos) return fail("unclosed variable");
      std::string_view inner = rest.substr(i + 1, end - i - 1);
      size_t eq = inner.find('=');
      std::string field(inner.substr(0, eq));
      if (field.empty()) return fail("variable without a name");
      size_t begin = t.segments_.size();
      // A variable without "=" stands for one "*"; the range stored next spans whatever this call
      // added.
      BASE_RETURN_IF_ERROR(add_segments(eq == std::string_view::npos ? "*" : inner.substr(eq + 1)));
      t.vars_.push_back({field, begin, t.segments_.size()});
      ++end;
    } else {
      end = rest.find('/', i);
      if (end == std::string_view::npos) end = rest.size();
      BASE_RETURN_IF_ERROR(add_segments(rest.substr(i, end - i)));
    }
    if (end < rest.size()) {
      if (rest[end] != '/') return fail("expected /");
      ++end;
      // Without this check the loop would simply end and "/a/" would pass as "/a".
      if (end == rest.size()) return fail("trailing /");
    }
    i = end;
  }
  if (t.segments_.empty()) return fail("no segments");
  for (size_t k = 0; k + 1 < t.segments_.size(); ++k) {
    if (t.segments_[k].kind == Kind::kDeep) return fail("** must be last");
  }
  return t;
}

bool PathTemplate::Match(std::string_view path, std::vector<std::pair<std::string, std::string>>* vars) const {
  if (path.empty() || path[0] != '/') return false;
  path.remove_prefix(1);
  // Without a verb in the template, a colon in the path is ordinary text: "/a/{name}" matches
  // "/a/x:y" and captures "x:y".
  if (!verb_.empty()) {
    size_t colon = path.rfind(':');
    if (colon == std::string_view::npos || path.find('/', colon) != std::string_view::npos) return false;
    if (path.substr(colon + 1) != verb_) return false;
    path = path.substr(0, colon);
  }
  std::vector<std::string_view> parts = Split(path);
  size_t n = segments_.size();
  bool deep = segments_.back().kind == Kind::kDeep;
  // "**" may also match nothing, so one part fewer than there are segments is enough.
  if (deep ? parts.size() < n - 1 : parts.size() != n) return false;
  for (size_t k = 0; k < n; ++k) {
    const Segment& s = segments_[k];
    if (s.kind == Kind::kDeep) break;
    if (parts[k].empty()) return false;
    if (s.kind == Kind::kLiteral && parts[k] != s.literal) return false;
  }
  if (vars != nullptr) {
    vars->clear();
    for (const auto& v : vars_) {
      // A variable ending in "**" runs to the end of the path. For "/a/{name=**}" and "/a/x/y/z",
      // its range [1, 2) becomes [1, 4) and gives "x/y/z".
      size_t end = (deep && v.end == n) ? parts.size() : v.end;
      std::string value;
      for (size_t k = v.begin; k < end; ++k) {
        if (k > v.begin) value.push_back('/');
        value.append(parts[k]);
      }
      vars->emplace_back(v.field_path, std::move(value));
    }
  }
  return true;
}

}  // namespace http
