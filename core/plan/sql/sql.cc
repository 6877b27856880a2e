/*
 * Builds SQL statements out of fragments that hold text pieces, parameter nodes and errors side by
 * side. Small constructors quote or check one value each and give a one-piece fragment; FormatList
 * and Join chain such fragments through Append, which carries errors along with the text.
 * Parameters have no number while fragments are being combined, so a fragment can be copied and
 * nested anywhere. Build walks the finished list once, numbers the parameters by position and
 * either returns a Template or reports all the carried errors together.
 */
#include "core/plan/sql/sql.h"

#include <charconv>
#include <cmath>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "lib/base/exit.h"

namespace tessaro::plansql {

// Takes the text without any check, so quoting and NUL tests must be done before calling it.
PlannedSQL Fixed(std::string text) {
  PlannedSQL out;
  out.segments_.emplace_back(std::move(text));
  return out;
}

PlannedSQL Param(graph::NodePtr node) {
  PlannedSQL out;
  out.segments_.emplace_back(std::move(node));
  return out;
}

// Works on a copy, so the untouched input can be returned as soon as the fragment turns out not to
// have exactly one plain parameter.
PlannedSQL Count(const PlannedSQL& count) {
  PlannedSQL out = count;
  graph::NodePtr* param = nullptr;
  for (PlannedSQL::Segment& s : out.segments_) {
    if (std::holds_alternative<std::string>(s)) continue;
    // An existing count slot also ends the search here, so marking a fragment twice changes
    // nothing.
    if (param != nullptr || !std::holds_alternative<graph::NodePtr>(s)) return count;
    param = &std::get<graph::NodePtr>(s);
  }
  if (param == nullptr) return count;
  for (PlannedSQL::Segment& s : out.segments_) {
    // The new slot copies the node before the assignment destroys the segment that p points into.
    if (graph::NodePtr* p = std::get_if<graph::NodePtr>(&s); p == param) s = PlannedSQL::CountSlot{*p};
  }
  return out;
}

PlannedSQL FromError(base::Error err) {
  PlannedSQL out;
  out.errors_.push_back(std::move(err));
  return out;
}

PlannedSQL SchemaSQL(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return FromError(base::New("SQL text from the schema must not contain a NUL character"));
  }
  // The text becomes a segment and is not scanned by FormatList, so a dollar sign in it is never
  // taken for a placeholder.
  return Fixed(std::string(text));
}

// The other fragment must not be this one, because insert may not read from the vector it is
// growing.
void PlannedSQL::Append(const PlannedSQL& other) {
  segments_.insert(segments_.end(), other.segments_.begin(), other.segments_.end());
  errors_.insert(errors_.end(), other.errors_.begin(), other.errors_.end());
}

// ---- building ----

base::Result<Template> PlannedSQL::Build() const {
  // For the segments "a = ", node x, " LIMIT ", count slot n, " OFFSET ", node y, the text is,
  // spacing aside, "a = $1 LIMIT $2 OFFSET $3" with parameters x, n, y. Counts is {1}, and the
  // counted pieces are "a = $1 LIMIT" and "OFFSET $2": y moves from $3 to $2 because n is no
  // longer a parameter there.
  std::string text;
  graph::NodeList params;
  std::vector<int64_t> counts;
  // The text again, cut at the count slots, numbering only the other
  // parameters.
  std::vector<std::string> counted(1);
  size_t others = 0;
  for (const Segment& s : segments_) {
    if (const std::string* fixed = std::get_if<std::string>(&s)) {
      text += *fixed;
      counted.back() += *fixed;
    } else if (const graph::NodePtr* node = std::get_if<graph::NodePtr>(&s)) {
      params.push_back(*node);
      // The spaces keep the number apart from its neighbours; without them, $1 followed by text
      // starting with 0 would read as $10.
      absl::StrAppend(&text, " $", params.size(), " ");
      absl::StrAppend(&counted.back(), " $", ++others, " ");
    } else {
      params.push_back(std::get<CountSlot>(s).node);
      absl::StrAppend(&text, " $", params.size(), " ");
      counts.push_back(static_cast<int64_t>(params.size() - 1));
      // A space on each side of the cut does the same for the integer that CountedText writes
      // between the pieces.
      counted.back() += " ";
      counted.emplace_back(" ");
    }
  }
  // Without count slots the single piece is just a second copy of the text.
  if (counts.empty()) counted.clear();
  // Errors are looked at only after the walk, so the message can show the text composed around
  // them.
  if (!errors_.empty()) {
    base::Error joined = AsError();
    if (text.empty()) return base::Errorf("Error: %w", joined);
    return base::Errorf("SQL: %s; Error: %w", text, joined);
  }
  return Template(std::move(text), std::move(params), std::move(counts), std::move(counted));
}

base::Result<std::string> PlannedSQL::BuildStatic() const {
  BASE_ASSIGN_OR_RETURN(Template t, Build());
  // Count slots are in Params too, so a statement whose only parameter is a LIMIT count is refused
  // as well.
  if (!t.Params.empty()) return base::Error(std::make_shared<ErrHasParams>(t.SQL, t.Params));
  return t.SQL;
}

Template PlannedSQL::MustBuild() const {
  base::Result<Template> t = Build();
  if (!t.ok()) base::BrokenInvariant("Failed to build SQL: %v", t.error());
  return *std::move(t);
}

std::string PlannedSQL::String() const {
  base::Result<Template> t = Build();
  return t.ok() ? t->SQL : t.error().Message();
}

base::Error PlannedSQL::AsError() const { return base::Join(errors_); }

graph::RunResult Template::Run(const request::Context&) const {
  return base::New("sql.Template does not implement Run(ctx). It should have been prepared");
}

void Template::Format(base::Printer& p, const base::FormatSpec& spec) const {
  graph::FormatRecord(p, spec, kGoTypeName,
                      {{"SQL", SQL}, {"Params", Params}, {"Counts", Counts}, {"CountedSQL", CountedSQL}});
}

std::string Template::CountedText(std::span<const int64_t> values) const {
  // The check keeps the index i + 1 below in range. A template built without count slots has no
  // pieces at all, so it fails here even with an empty list of values.
  if (values.size() != Counts.size() || CountedSQL.size() != Counts.size() + 1) {
    base::BrokenInvariant("%d count values for a template with %d count slots and %d pieces", values.size(),
                          Counts.size(), CountedSQL.size());
  }
  std::string out = CountedSQL[0];
  for (size_t i = 0; i < values.size(); ++i) absl::StrAppend(&out, values[i], CountedSQL[i + 1]);
  return out;
}

std::string ErrHasParams::Message() const {
  return base::Sprintf("expected a static SQL with no parameters, but got {%s %v}", SQL, Params);
}

// ---- composition ----

PlannedSQL FormatList(StringConstant format_constant, std::span<const PlannedSQL* const> args) {
  std::string_view format = format_constant.text();
  auto fail = [](base::Error err) { return FromError(std::move(err)); };
  // A placeholder is a single digit, so $9 is the highest; "$10" means argument 1 followed by the
  // character 0.
  if (args.size() > 10) {
    return fail(
        base::Errorf("invalid format %s: at most 10 arguments are supported, %d were provided", format, args.size()));
  }
  PlannedSQL out;
  std::vector<bool> used(args.size(), false);
  size_t i = 0;
  while (i < format.size()) {
    size_t dollar = format.find('$', i);
    // When no dollar sign is left, find gives npos, which also differs from i, so the tail of the
    // format is copied by this branch.
    if (dollar != i) {
      size_t end = dollar == std::string_view::npos ? format.size() : dollar;
      out.Append(Fixed(std::string(format.substr(i, end - i))));
      i = end;
      continue;
    }
    if (i + 1 >= format.size()) return fail(base::Errorf("invalid format %s: ends with $", format));
    char c = format[i + 1];
    i += 2;
    if (c == '$') {
      out.Append(Fixed("$"));
      continue;
    }
    if (c < '0' || c > '9') {
      return fail(base::Errorf("invalid format %s: placeholder could not be parsed: $%c", format, c));
    }
    size_t n = c - '0';
    if (n >= args.size()) {
      return fail(
          base::Errorf("invalid format %s: only %d arguments were provided but format string has placeholder $%d",
                       format, args.size(), n));
    }
    out.Append(*args[n]);
    used[n] = true;
  }
  // An argument that was left out would otherwise lose its parameters and errors unnoticed.
  for (size_t n = 0; n < used.size(); ++n) {
    if (!used[n]) return fail(base::Errorf("invalid format %s: missing a placeholder for argument %d", format, n));
  }
  return out;
}

PlannedSQL Join(const std::vector<PlannedSQL>& parts, StringConstant sep) {
  PlannedSQL out;
  for (size_t i = 0; i < parts.size(); ++i) {
    // An empty part still gets its separators: a, an empty fragment and b joined by "," give
    // "a,,b".
    if (i > 0) out.Append(Fixed(std::string(sep.text())));
    out.Append(parts[i]);
  }
  return out;
}

PlannedSQL StringLiteral(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return FromError(base::Errorf("str %q must not contain NUL (\\x00) characters", text));
  }
  std::string out = "'";
  for (char c : text) {
    // For example, it's becomes 'it''s'.
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return Fixed(std::move(out));
}

PlannedSQL Identifiers(const std::vector<std::string>& names) {
  if (names.empty()) return FromError(base::New("the slice of identifiers must not be empty"));
  std::vector<PlannedSQL> parts;
  for (const std::string& name : names) {
    if (name.empty()) {
      // A bad name becomes an error part and the loop goes on, so one build reports every bad name
      // in the list.
      parts.push_back(FromError(base::New("identifier must not be empty")));
    } else if (name.find('\0') != std::string::npos) {
      parts.push_back(FromError(base::Errorf("identifier %q must not contain NUL (\\x00) characters", name)));
    } else {
      std::string quoted = "\"";
      for (char c : name) {
        if (c == '"') quoted += '"';
        quoted += c;
      }
      quoted += '"';
      parts.push_back(Fixed(std::move(quoted)));
    }
  }
  return Join(parts, ".");
}

PlannedSQL Float64Literal(double value, int precision) {
  if (precision < -1 || precision > 15) {
    return FromError(base::Errorf("%d is not a valid precision for PlannedSQL conversion", precision));
  }
  std::string text;
  if (std::isnan(value)) {
    // This text and the infinities below only serve the error message: their letters fail the
    // character check further down.
    text = "NaN";
  } else if (std::isinf(value)) {
    text = value > 0 ? "+Inf" : "-Inf";
  } else {
    // Fixed notation needs at most 309 digits before the point, or about 324 after it for the
    // smallest values, so the buffer is large enough and the conversion result is not tested.
    char buf[512];
    std::to_chars_result r = precision < 0
                                 ? std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed)
                                 : std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed, precision);
    text.assign(buf, r.ptr);
  }
  bool valid = !text.empty() && text.find_first_not_of("0123456789-.") == std::string::npos;
  if (!valid) {
    return FromError(base::Errorf("%f cannot be converted to a PlannedSQL, invalid result: %s", value, text));
  }
  return Fixed(std::move(text));
}

PlannedSQL Int64Literal(int64_t value) { return Fixed(std::to_string(value)); }

PlannedSQL DateLiteral(const base::Date& date) {
  return Fixed(absl::StrFormat("date '%04d-%02d-%02d'", date.year, date.month, date.day));
}

PlannedSQL TimestampLiteral(const base::Timestamp& ts) { return Fixed("timestamptz '" + ts.RFC3339Micro() + "'"); }

PlannedSQL Aggregate(const aggregate::Function& name) {
  for (std::string_view f : {aggregate::Count, aggregate::Sum, aggregate::Avg, aggregate::Min, aggregate::Max}) {
    // The text comes from the matching constant and not from the argument, so no other word can
    // reach the statement.
    if (name == f) return Fixed(std::string(f));
  }
  return FromError(base::Errorf("invalid aggregate function: %s", name));
}

// ---- fixed fragments ----

#define TESSARO_FIXED_FRAGMENT(NAME, TEXT)   \
  const PlannedSQL& NAME() {                 \
    static const PlannedSQL f = Fixed(TEXT); \
    return f;                                \
  }
// Each fragment is created on the first call and then shared by reference, so it does not depend
// on the order in which static objects of different files are initialised.
TESSARO_FIXED_FRAGMENT(SQLTrue, "true")
TESSARO_FIXED_FRAGMENT(SQLFalse, "false")
TESSARO_FIXED_FRAGMENT(SQLNull, "null")
TESSARO_FIXED_FRAGMENT(SQLExcluded, "excluded")
TESSARO_FIXED_FRAGMENT(SQLStar, "*")
TESSARO_FIXED_FRAGMENT(SQLDistinct, "DISTINCT")
#undef TESSARO_FIXED_FRAGMENT

}  // namespace tessaro::plansql
