/*
 * Removes schemas, their objects and the parts of tables and views whose names match dotted
 * patterns. ExcludeRealm splits each pattern with ReadCSV, matches the first field against the
 * schema names, turns the remaining fields into Parts and passes them to ExcludeInSchema, which
 * filters the object lists in place through RemoveIf. Names are compared by MatchGlob, which works
 * on decoded characters and not on bytes. Patterns are applied in order to the same objects, so a
 * later one sees what earlier ones have left.
 */
#include "sql/schema/exclude.h"

#include <algorithm>
#include <set>

#include "lib/base/strings.h"
#include "lib/base/unicode.h"
#include "re2/re2.h"

namespace tessaro::sqlschema {

namespace {

// ---- glob ----

struct GlobToken {
  enum Kind { kStar, kAny, kRune, kClass } kind = kRune;
  // Meaningful for kRune only; negated and ranges serve kClass, and kStar and kAny need no data.
  char32_t rune = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;
};

const base::Error& ErrBadPattern() {
  static const base::Error e = base::New("syntax error in pattern");
  return e;
}

// Decodes UTF-8 so that one element is one character: "é" is two bytes but must be consumed by a
// single '?'. The loop ends because Decode reports how many bytes it used.
std::vector<char32_t> Runes(std::string_view s) {
  std::vector<char32_t> out;
  while (!s.empty()) {
    size_t n = 0;
    out.push_back(base::utf8::Decode(s, &n));
    s.remove_prefix(n);
  }
  return out;
}

// A class element: a rune, or an escaped one; "-" and "]" must be escaped.
bool ClassRune(const std::vector<char32_t>& p, size_t* i, char32_t* out) {
  // Running out of input also answers false, which is how an unclosed class such as "[a" ends as a
  // syntax error.
  if (*i >= p.size() || p[*i] == '-' || p[*i] == ']') return false;
  if (p[*i] == '\\') {
    ++*i;
    if (*i >= p.size()) return false;
  }
  *out = p[(*i)++];
  return true;
}

// Turns the pattern into one token per matching step: "u?[a-c]" becomes a rune, an any and a class
// with the range a to c. The whole pattern is checked here, so a malformed one fails whatever name
// it is matched against.
base::Result<std::vector<GlobToken>> ParseGlob(std::string_view pattern) {
  std::vector<char32_t> p = Runes(pattern);
  std::vector<GlobToken> tokens;
  for (size_t i = 0; i < p.size();) {
    GlobToken t;
    switch (p[i]) {
      case '*':
        t.kind = GlobToken::kStar;
        ++i;
        break;
      case '?':
        t.kind = GlobToken::kAny;
        ++i;
        break;
      case '\\':
        // A backslash needs a character after it to escape.
        if (i + 1 >= p.size()) return ErrBadPattern();
        t.rune = p[i + 1];
        i += 2;
        break;
      case '[': {
        t.kind = GlobToken::kClass;
        ++i;
        if (i < p.size() && p[i] == '^') {
          t.negated = true;
          ++i;
        }
        while (true) {
          // The bracket closes the class only after at least one range. In "[]" it reaches
          // ClassRune instead, which refuses it.
          if (i < p.size() && p[i] == ']' && !t.ranges.empty()) {
            ++i;
            break;
          }
          char32_t lo = 0;
          if (!ClassRune(p, &i, &lo)) return ErrBadPattern();
          // A lone character is stored as a range from itself to itself, so matching has one form
          // to test.
          char32_t hi = lo;
          if (i < p.size() && p[i] == '-') {
            ++i;
            if (!ClassRune(p, &i, &hi)) return ErrBadPattern();
          }
          t.ranges.emplace_back(lo, hi);
        }
        break;
      }
      default:
        t.rune = p[i++];
    }
    tokens.push_back(std::move(t));
  }
  return tokens;
}

// Tests a token that consumes exactly one character. A star can take any number, so MatchGlob
// handles it and it never matches here.
bool MatchOne(const GlobToken& t, char32_t r) {
  switch (t.kind) {
    case GlobToken::kAny:
      return r != '/';
    case GlobToken::kRune:
      return r == t.rune;
    case GlobToken::kClass: {
      bool in = std::any_of(t.ranges.begin(), t.ranges.end(),
                            [&](const auto& range) { return range.first <= r && r <= range.second; });
      // Classes do not treat '/' specially: "[a/]" and "[^a]" both accept it, unlike '?' and '*'.
      return in != t.negated;
    }
    case GlobToken::kStar:
      break;
  }
  return false;
}

}  // namespace

// Fills a table from the last token back to the first, keeping only two rows, so the work grows
// with pattern length times name length however many stars there are.
base::Result<bool> MatchGlob(std::string_view pattern, std::string_view name) {
  BASE_ASSIGN_OR_RETURN(std::vector<GlobToken> tokens, ParseGlob(pattern));
  std::vector<char32_t> s = Runes(name);
  // rest[j]: whether the tokens from i on match s from j on (filled backwards).
  size_t m = tokens.size(), n = s.size();
  std::vector<char> next(n + 1, 0), cur(n + 1, 0);
  // Base row: with no tokens left, only the empty rest of the name matches.
  next[n] = 1;
  for (size_t i = m; i-- > 0;) {
    const GlobToken& t = tokens[i];
    // At the end of the name only a star can still match, and only if the tokens after it also
    // accept nothing.
    cur[n] = t.kind == GlobToken::kStar ? next[n] : 0;
    for (size_t j = n; j-- > 0;) {
      if (t.kind == GlobToken::kStar) {
        // The star either takes nothing and leaves s[j] to the next token, or takes s[j] and stays
        // active. The second case reads cur[j + 1], so j must run downwards.
        cur[j] = next[j] || (s[j] != '/' && cur[j + 1]);
      } else {
        cur[j] = MatchOne(t, s[j]) && next[j + 1];
      }
    }
    // The finished row becomes next for the token before it. The old row can be reused unclean
    // because each of its entries is written again.
    std::swap(cur, next);
  }
  return next[0] != 0;
}

// ---- CSV ----

base::Result<std::vector<std::vector<std::string>>> ReadCSV(std::string_view text, char sep) {
  std::vector<std::vector<std::string>> records;
  size_t pos = 0;
  int line = 1;
  // Captures line by reference, so it reports where parsing stands now. The start line is added
  // only when a quoted field has carried the record over a line break. Columns count bytes from 1.
  auto parse_error = [&](int start_line, int col, std::string_view what) {
    if (start_line != line) {
      return base::Errorf("record on line %d; parse error on line %d, column %d: %s", start_line, line, col, what);
    }
    return base::Errorf("parse error on line %d, column %d: %s", line, col, what);
  };
  while (pos < text.size()) {
    // Blank lines carry no record.
    if (text[pos] == '\n' || text.substr(pos, 2) == "\r\n") {
      pos += text[pos] == '\n' ? 1 : 2;
      ++line;
      continue;
    }
    int start_line = line;
    size_t line_start = pos;
    std::vector<std::string> fields;
    while (true) {
      std::string field;
      bool end_of_record = false;
      if (pos < text.size() && text[pos] == '"') {
        ++pos;
        while (true) {
          if (pos >= text.size()) {
            return parse_error(start_line, static_cast<int>(pos - line_start) + 1,
                               "extraneous or missing \" in quoted-field");
          }
          char c = text[pos];
          if (c == '"') {
            // A doubled quote stands for one quote and keeps the field open: "a""b" reads as a"b.
            if (pos + 1 < text.size() && text[pos + 1] == '"') {
              field += '"';
              pos += 2;
              continue;
            }
            ++pos;
            break;
          }
          if (c == '\n') {
            // A line break inside quotes belongs to the field; only the position used for error
            // messages moves on.
            ++line;
            line_start = pos + 1;
          }
          field += c;
          ++pos;
        }
        // After the closing quote only a separator, a line end or the end of the text may follow.
        if (pos < text.size() && text[pos] != sep && text[pos] != '\n' && text.substr(pos, 2) != "\r\n") {
          return parse_error(start_line, static_cast<int>(pos - line_start) + 1,
                             "extraneous or missing \" in quoted-field");
        }
      } else {
        while (pos < text.size() && text[pos] != sep && text[pos] != '\n' && text.substr(pos, 2) != "\r\n") {
          if (text[pos] == '"') {
            return parse_error(start_line, static_cast<int>(pos - line_start) + 1, "bare \" in non-quoted field");
          }
          field += text[pos++];
        }
      }
      fields.push_back(std::move(field));
      if (pos >= text.size()) {
        end_of_record = true;
      } else if (text[pos] == sep) {
        // The loop then reads another field even at the end of the text, so "a." gives "a" and an
        // empty field.
        ++pos;
      } else {
        pos += text[pos] == '\n' ? 1 : 2;
        ++line;
        end_of_record = true;
      }
      if (end_of_record) break;
    }
    // The first record fixes the number of fields for those after it.
    if (!records.empty() && fields.size() != records.front().size()) {
      return base::Errorf("record on line %d: wrong number of fields", start_line);
    }
    records.push_back(std::move(fields));
  }
  return records;
}

namespace {

// ---- exclusion ----

// One part of a pattern: the glob and the kinds it applies to (all when no
// selector was given).
struct Part {
  std::string glob;
  bool all_kinds = true;
  std::set<std::string> kinds;

  bool Admits(std::string_view kind) const { return all_kinds || kinds.count(std::string(kind)) > 0; }
  base::Result<bool> Matches(std::string_view name) const { return MatchGlob(glob, name); }
};

// Splits off a trailing selector: "users[type=table|view]" gives the glob "users" and the kinds
// table and view. Text that does not fit that exact form, such as one with capitals in the kind,
// stays whole as the glob.
Part ParsePart(const std::string& text) {
  static const RE2 selector(R"((?s)^(.*)\[type=([a-z]+(?:\|[a-z]+)*)\]$)");
  Part p;
  std::string glob, kinds;
  if (RE2::FullMatch(text, selector, &glob, &kinds)) {
    p.glob = glob;
    p.all_kinds = false;
    for (std::string_view k : base::Split(kinds, "|")) p.kinds.insert(std::string(k));
  } else {
    p.glob = text;
  }
  return p;
}

// Removes the elements for which `drop` answers true (or fails), keeping order.
template <class T, class Drop>
base::Error RemoveIf(std::vector<T>* list, Drop drop) {
  std::vector<T> kept;
  for (const T& e : *list) {
    // A failing predicate returns before the list is assigned, so the list then keeps all its
    // elements. Removed pointers are merely left out; nothing is deleted.
    BASE_ASSIGN_OR_RETURN(bool d, drop(e));
    if (!d) kept.push_back(e);
  }
  *list = std::move(kept);
  return {};
}

template <class T>
base::Error RemoveNamed(std::vector<T*>* list, const Part& part) {
  return RemoveIf(list, [&](T* e) { return part.Matches(e->Name); });
}

// Columns must be handled first, because removing one collects the indexes and foreign keys that
// use it. The later steps drop those whatever their names, but only when the selector admits their
// kind.
base::Error ExcludeTableParts(Table* t, const Part& inner) {
  std::set<const Index*> indexes;
  std::set<const ForeignKey*> fks;
  if (inner.Admits("column")) {
    BASE_RETURN_IF_ERROR(RemoveIf(&t->Columns, [&](Column* c) -> base::Result<bool> {
      BASE_ASSIGN_OR_RETURN(bool m, inner.Matches(c->Name));
      if (m) {
        indexes.insert(c->Indexes.begin(), c->Indexes.end());
        fks.insert(c->ForeignKeys.begin(), c->ForeignKeys.end());
      }
      return m;
    }));
  }
  if (inner.Admits("index")) {
    BASE_RETURN_IF_ERROR(RemoveIf(&t->Indexes, [&](Index* i) -> base::Result<bool> {
      if (indexes.count(i) > 0) return true;
      return inner.Matches(i->Name);
    }));
  }
  if (inner.Admits("fk")) {
    BASE_RETURN_IF_ERROR(RemoveIf(&t->ForeignKeys, [&](ForeignKey* fk) -> base::Result<bool> {
      if (fks.count(fk) > 0) return true;
      return inner.Matches(fk->Symbol);
    }));
  }
  if (inner.Admits("trigger")) BASE_RETURN_IF_ERROR(RemoveNamed(&t->Triggers, inner));
  if (inner.Admits("check")) {
    // Checks share Attrs with other attributes, which the cast filters out and keeps.
    BASE_RETURN_IF_ERROR(RemoveIf(&t->Attrs, [&](Attr* a) -> base::Result<bool> {
      auto* c = dynamic_cast<Check*>(a);
      if (c == nullptr) return false;
      return inner.Matches(c->Name);
    }));
  }
  return {};
}

base::Error ExcludeViewParts(View* v, const Part& inner) {
  if (inner.Admits("column")) BASE_RETURN_IF_ERROR(RemoveNamed(&v->Columns, inner));
  if (inner.Admits("trigger")) BASE_RETURN_IF_ERROR(RemoveNamed(&v->Triggers, inner));
  return {};
}

// Tables and views stay when an inner part follows and lose that part instead.
template <class T, class Inner>
base::Error ExcludeContainers(std::vector<T*>* list, const Part& object, const Part* inner, Inner exclude_inner) {
  return RemoveIf(list, [&](T* e) -> base::Result<bool> {
    BASE_ASSIGN_OR_RETURN(bool m, object.Matches(e->Name));
    if (!m) return false;
    if (inner == nullptr) return true;
    BASE_RETURN_IF_ERROR(exclude_inner(e, *inner));
    return false;
  });
}

// Expects at least one part: parts[0] names the object and an optional parts[1] something inside
// it.
base::Error ExcludeInSchema(Schema* s, const std::vector<Part>& parts) {
  const Part& object = parts[0];
  const Part* inner = parts.size() > 1 ? &parts[1] : nullptr;
  // Enums have no inner parts, so a pattern with a third field leaves them alone.
  if (object.Admits("enum") && inner == nullptr) {
    BASE_RETURN_IF_ERROR(RemoveIf(&s->Objects, [&](Object* o) -> base::Result<bool> {
      auto* e = dynamic_cast<EnumType*>(o);
      if (e == nullptr) return false;
      return object.Matches(e->T);
    }));
  }
  if (object.Admits("table")) BASE_RETURN_IF_ERROR(ExcludeContainers(&s->Tables, object, inner, ExcludeTableParts));
  if (object.Admits("view")) BASE_RETURN_IF_ERROR(ExcludeContainers(&s->Views, object, inner, ExcludeViewParts));
  // Functions and procedures are matched by the object part alone, even when an inner part
  // follows.
  if (object.Admits("function")) BASE_RETURN_IF_ERROR(RemoveNamed(&s->Funcs, object));
  if (object.Admits("procedure")) BASE_RETURN_IF_ERROR(RemoveNamed(&s->Procs, object));
  return {};
}

}  // namespace

base::Result<Realm*> ExcludeRealm(Realm* r, const std::vector<std::string>& patterns) {
  if (patterns.empty()) return r;
  std::vector<std::vector<std::string>> split;
  for (const std::string& p : patterns) {
    // All patterns are split before any schema is touched, so a CSV error leaves the realm
    // unchanged.
    BASE_ASSIGN_OR_RETURN(auto records, ReadCSV(p, '.'));
    // An empty pattern yields no record and one with a line break can yield two; both are refused.
    if (records.size() != 1) return base::Errorf("unexpected pattern: %q", p);
    split.push_back(std::move(records[0]));
  }
  std::vector<Schema*> kept;
  for (Schema* s : r->Schemas) {
    bool removed = false;
    for (size_t i = 0; i < split.size() && !removed; ++i) {
      const std::vector<std::string>& fields = split[i];
      // Checked before the schema name is matched, so the error does not depend on that schema
      // matching. A realm without schemas never gets here.
      if (fields.size() > 3) return base::Errorf("too many parts in pattern: %q", patterns[i]);
      BASE_ASSIGN_OR_RETURN(bool m, MatchGlob(fields[0], s->Name));
      if (!m) continue;
      if (fields.size() == 1) {
        // Ends the pattern loop for this schema, since nothing in it is left to filter.
        removed = true;
        continue;
      }
      std::vector<Part> parts;
      for (size_t k = 1; k < fields.size(); ++k) parts.push_back(ParsePart(fields[k]));
      BASE_RETURN_IF_ERROR(ExcludeInSchema(s, parts));
    }
    if (!removed) kept.push_back(s);
  }
  r->Schemas = std::move(kept);
  return r;
}

base::Result<Schema*> ExcludeSchema(Schema* s, const std::vector<std::string>& patterns) {
  if (patterns.empty()) return s;
  if (s->Realm == nullptr) return base::Errorf("missing realm for schema %q", s->Name);
  std::vector<std::string> prefixed;
  // For schema "public" the pattern "users_v" becomes "public.users_v". The name is inserted as
  // pattern text and the search covers the whole realm, so glob characters in it can match other
  // schemas too.
  for (const std::string& p : patterns) prefixed.push_back(base::Sprintf("%s.%s", s->Name, p));
  BASE_RETURN_IF_ERROR(ExcludeRealm(s->Realm, prefixed).error());
  return s;
}

}  // namespace tessaro::sqlschema
