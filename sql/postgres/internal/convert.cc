/*
 * Translates PostgreSQL type text into schema type objects and back. Text enters at ParseType,
 * which has ParseColumn split it into a ColumnDesc and ColumnTypeOf choose the type; catalogue
 * inspection fills a ColumnDesc itself and enters at ColumnTypeOf. For arrays, ColumnTypeOf calls
 * ParseType again on the element text. FormatType goes the other way, giving one spelling for
 * several aliases and an error for values it cannot write. New types are created in the caller's
 * arena, while patterns and name sets are built once and shared.
 */
#include "sql/postgres/internal/convert.h"

#include <algorithm>
#include <set>

#include "absl/strings/ascii.h"
#include "lib/base/strings.h"
#include "re2/re2.h"

namespace tessaro::postgres::internal {

namespace {

using sqlschema::BinaryType;
using sqlschema::BoolType;
using sqlschema::DecimalType;
using sqlschema::EnumType;
using sqlschema::FloatType;
using sqlschema::IntegerType;
using sqlschema::JSONType;
using sqlschema::SpatialType;
using sqlschema::StringType;
using sqlschema::TimeType;
using sqlschema::UnsupportedType;
using sqlschema::UUIDType;

std::string Lower(std::string_view s) { return absl::AsciiStrToLower(base::AsAbsl(s)); }

// The element part is lazy so that it stops before the first suffix: integer[3][] gives integer,
// where a greedy match would give integer[3]. The keyword form is taken too, so text ARRAY[4]
// gives text.
const RE2& ArrayRE() {
  static const RE2 re(R"((?i)(.+?)(( +ARRAY( *\[[ \d]*] *)*)+|( *\[[ \d]*] *)+)$)");
  return re;
}

// Every part before the end anchor is optional and the start is not anchored, so any text matches,
// if need be with both groups empty. Callers must therefore look at the groups and not just at the
// match. The precision group takes a single digit from 0 to 6.
const RE2& IntervalRE() {
  static const RE2 re(
      R"((?i)(?:INTERVAL\s*)?(YEAR|MONTH|DAY|HOUR|MINUTE|SECOND|YEAR TO MONTH|DAY TO HOUR|DAY TO MINUTE|DAY TO SECOND|HOUR TO MINUTE|HOUR TO SECOND|MINUTE TO SECOND)?\s*(?:\(([0-6])\))?$)");
  return re;
}

// ColumnTypeOf and FormatType both consult this set, so a name added here can be read and written.
// Entries must be in lower case because lookups use lowered text.
const std::set<std::string_view>& OIDNames() {
  static const std::set<std::string_view> names{"oid",           "regclass",     "regcollation", "regconfig",
                                                "regdictionary", "regnamespace", "regoper",      "regoperator",
                                                "regproc",       "regprocedure", "regrole",      "regtype"};
  return names;
}

// Shared by reading and writing in the same way as OIDNames, with the same need for lower case.
const std::set<std::string_view>& RangeNames() {
  static const std::set<std::string_view> names{"int4range",     "int8range",    "numrange",       "tsrange",
                                                "tstzrange",     "daterange",    "int4multirange", "int8multirange",
                                                "nummultirange", "tsmultirange", "tstzmultirange", "datemultirange"};
  return names;
}

// The what argument names the failing part in the message, such as "size" or "scale".
base::Result<int64_t> ParseNumber(std::string_view word, std::string_view what) {
  int64_t n = 0;
  if (!base::ParseInt64(word, &n)) {
    return base::Errorf("postgres: parse %s %q: %w", what, word, base::New("invalid syntax"));
  }
  return n;
}

bool HasDigit(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Parentheses and commas separate words just as spaces do, so numeric(10, 2) gives numeric, 10, 2
// and character varying(255) gives character, varying, 255. Runs of separators add no empty words,
// and blank text gives an empty list.
std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == ' ' || c == '(' || c == ')' || c == ',') {
      if (!cur.empty()) out.push_back(std::move(cur));
      // The moved-from string is cleared so that the next word starts from a known empty state.
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// rest_from is the index of the size word: 1 for varchar(255), but 2 for character varying(255),
// whose name takes two words. Without a size word, d->size keeps its default. The first word is
// already in d->typ when this is called.
base::Error ParseCharParts(const std::vector<std::string>& parts, ColumnDesc* d) {
  std::string joined = base::Join(parts, " ");
  size_t rest_from = 1;
  if (joined.starts_with("varchar")) {
    d->typ = "varchar";
  } else if (joined.starts_with("character varying")) {
    d->typ = "character varying";
    rest_from = 2;
  }
  if (parts.size() > rest_from) {
    BASE_ASSIGN_OR_RETURN(d->size, ParseNumber(parts[rest_from], "size"));
  }
  return {};
}

// A bare bit means bit(1), so its size is set to 1. A bare bit varying has no limit, so its size
// is left alone, while bit varying(8) gives size 8 from the third word.
base::Error ParseBitParts(const std::vector<std::string>& parts, ColumnDesc* d) {
  if (parts.size() == 1) {
    d->size = 1;
    return {};
  }
  size_t rest_from = 1;
  if (parts[1] == "varying") {
    d->typ = "bit varying";
    rest_from = 2;
  }
  if (parts.size() > rest_from) {
    BASE_ASSIGN_OR_RETURN(d->size, ParseNumber(parts[rest_from], "size"));
  }
  return {};
}

}  // namespace

// Compares the whole text, so a precision has to be taken out beforehand: time(3) with time zone
// would match nothing. Text without an alias comes back in lower case.
std::string TimeAlias(std::string_view t) {
  std::string s = Lower(t);
  if (s == "time with time zone") return "timetz";
  if (s == "time without time zone") return "time";
  if (s == "timestamp with time zone") return "timestamptz";
  if (s == "timestamp without time zone") return "timestamp";
  return s;
}

// All dimensions come off in one step, so int[][] gives int. Text without an array suffix gives no
// value.
std::optional<std::string> ArrayTypeOf(std::string_view t) {
  std::string elem;
  if (!RE2::PartialMatch(re2::StringPiece(t.data(), t.size()), ArrayRE(), &elem)) return std::nullopt;
  return std::string(base::TrimSpace(elem));
}

// An empty field counts as no match, since the pattern accepts any text.
std::optional<std::string> IntervalField(std::string_view t) {
  std::string field;
  if (!RE2::PartialMatch(re2::StringPiece(t.data(), t.size()), IntervalRE(), &field) || field.empty()) {
    return std::nullopt;
  }
  return field;
}

// Splits type text into the parts ColumnTypeOf needs. Keywords are matched in lower case. Text
// with no listed first word is kept whole in typ, so that double precision arrives there as both
// words. Text with no words at all is an error.
base::Result<ColumnDesc> ParseColumn(std::string_view text) {
  std::vector<std::string> parts = Words(text);
  if (parts.empty()) return base::New("postgres: unexpected empty column type");
  ColumnDesc d;
  d.typ = parts[0];
  d.parts = parts;
  const std::string& first = parts[0];
  if (first == "bit") {
    BASE_RETURN_IF_ERROR(ParseBitParts(parts, &d));
  } else if (first == "char" || first == "varchar" || first == "character") {
    BASE_RETURN_IF_ERROR(ParseCharParts(parts, &d));
  } else if (first == "real" || first == "float4") {
    d.precision = 24;
  } else if (first == "float8") {
    d.precision = 53;
  } else if (first == "float" || first == "decimal" || first == "numeric") {
    // Both numbers are optional: numeric(10,2) sets precision 10 and scale 2, numeric(10) sets
    // just the precision, and bare numeric sets neither.
    if (parts.size() > 1) {
      BASE_ASSIGN_OR_RETURN(d.precision, ParseNumber(parts[1], "precision"));
    }
    if (parts.size() > 2) {
      BASE_ASSIGN_OR_RETURN(d.scale, ParseNumber(parts[2], "scale"));
    }
  } else if (first == "interval") {
    // interval second(3) gives the field second and time precision 3. Without a number the
    // precision stays unset, and ColumnTypeOf then uses 6.
    std::string field, precision;
    if (RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), IntervalRE(), &field, &precision)) {
      d.interval = field;
      if (!precision.empty()) {
        BASE_ASSIGN_OR_RETURN(d.time_precision, ParseNumber(precision, "time precision"));
      }
    }
  } else if (first == "time" || first == "timetz" || first == "timestamp" || first == "timestamptz") {
    d.time_precision = 6;
    // The digit test tells timestamp(3) from timestamp with time zone, where the second word is no
    // precision.
    if (parts.size() > 1 && HasDigit(parts[1])) {
      BASE_ASSIGN_OR_RETURN(d.time_precision, ParseNumber(parts[1], "time precision"));
      // The number is removed before the alias lookup: timestamp(3) with time zone becomes
      // timestamp with time zone, then timestamptz, with precision 3.
      std::vector<std::string> rest = parts;
      rest.erase(rest.begin() + 1);
      d.typ = TimeAlias(base::Join(rest, " "));
    } else {
      d.typ = TimeAlias(text);
    }
  } else {
    d.typ = std::string(text);
  }
  return d;
}

// Chooses the type from the lower-cased name but stores d.typ as it was spelled; FormatType lowers
// it when writing. A name without a branch gives an UnsupportedType rather than an error, so the
// one failure comes from parsing an array element.
base::Result<sqlschema::Type*> ColumnTypeOf(Arena& arena, const ColumnDesc& d) {
  const std::string t = Lower(d.typ);
  sqlschema::Type* out = nullptr;
  if (t == "int" || t == "int2" || t == "int4" || t == "int8" || t == "int64" || t == "integer" || t == "smallint" ||
      t == "bigint") {
    out = arena.New<IntegerType>(d.typ);
  } else if (t == "real" || t == "float" || t == "float4" || t == "float8" || t == "double precision") {
    out = arena.New<FloatType>(d.typ, d.precision);
  } else if (t == "numeric" || t == "decimal") {
    out = arena.New<DecimalType>(d.typ, d.precision, d.scale);
  } else if (t == "char" || t == "character" || t == "varchar" || t == "character varying" || t == "text" ||
             t == "name" || t == "bpchar") {
    // data_type is "character" both with and without a length. Size 0 together with the formatted
    // name bpchar marks the form without a limit, which FormatString would otherwise write as
    // character(1).
    bool bpchar = d.typ == "character" && d.size == 0 && d.fmtype == "bpchar";
    out = arena.New<StringType>(bpchar ? "bpchar" : d.typ, d.size);
  } else if (t == "bool" || t == "boolean") {
    out = arena.New<BoolType>(d.typ);
  } else if (t == "bytea") {
    out = arena.New<BinaryType>(d.typ);
  } else if (t == "uuid") {
    out = arena.New<UUIDType>(d.typ);
  } else if (t == "json" || t == "jsonb") {
    out = arena.New<JSONType>(d.typ);
  } else if (t == "date") {
    out = arena.New<TimeType>(d.typ);
  } else if (t == "time" || t == "timetz" || t == "timestamp" || t == "timestamptz" || t == "time with time zone" ||
             t == "time without time zone" || t == "timestamp with time zone" || t == "timestamp without time zone") {
    out = arena.New<TimeType>(d.typ, d.time_precision.value_or(6));
  } else if (t == "interval") {
    auto* it = arena.New<IntervalType>(d.typ, "", d.time_precision.value_or(6));
    // A field that cannot be read makes the whole type unsupported, and the interval object made
    // above is not used.
    if (!d.interval.empty()) {
      std::optional<std::string> f = IntervalField(d.interval);
      if (!f) return static_cast<sqlschema::Type*>(arena.New<UnsupportedType>(d.interval));
      it->F = *f;
    }
    out = it;
  } else if (t == "box" || t == "circle" || t == "line" || t == "lseg" || t == "path" || t == "point" ||
             t == "polygon" || t == "geometry") {
    out = arena.New<SpatialType>(d.typ);
  } else if (t == "cidr" || t == "inet" || t == "macaddr" || t == "macaddr8") {
    out = arena.New<NetworkType>(d.typ);
  } else if (t == "bit" || t == "bit varying") {
    out = arena.New<BitType>(d.typ, d.size);
  } else if (t == "money") {
    out = arena.New<CurrencyType>(d.typ);
  } else if (t == "xml") {
    out = arena.New<XMLType>(d.typ);
  } else if (t == "tsvector" || t == "tsquery") {
    out = arena.New<TextSearchType>(d.typ);
  } else if (RangeNames().count(t) > 0) {
    out = arena.New<RangeType>(d.typ);
  } else if (OIDNames().count(t) > 0) {
    out = arena.New<OIDType>(d.typ);
  } else if (t == "any" || t == "anyarray" || t == "anyelement" || t == "anyenum" || t == "anynonarray" ||
             t == "internal" || t == "record" || t == "trigger" || t == "unknown" || t == "void") {
    out = arena.New<PseudoType>(d.typ);
  } else if (t == "serial" || t == "serial2" || t == "serial4" || t == "serial8" || t == "smallserial" ||
             t == "bigserial") {
    out = arena.New<SerialType>(d.typ, d.precision);
  } else if (t == "array") {
    // The array keeps its full formatted text as its name, and its element type is parsed from
    // that text. If there is no array suffix, the element type stays null, so readers of Type must
    // allow for that.
    auto* at = arena.New<ArrayType>(nullptr, d.fmtype);
    if (std::optional<std::string> elem = ArrayTypeOf(d.fmtype)) {
      BASE_ASSIGN_OR_RETURN(at->Type, ParseType(arena, *elem));
    }
    out = at;
  } else if (t == "user-defined") {
    out = arena.New<UserDefinedType>(d.fmtype);
  } else {
    out = arena.New<UnsupportedType>(d.typ);
  }
  // This must come after the chain, because a domain over integer has already matched the integer
  // branch by its data_type. Domains and enums are replaced by their formatted name, which column
  // inspection then looks up in the schema.
  if (d.typtype == "d" || d.typtype == "e") out = arena.New<UserDefinedType>(d.fmtype);
  return out;
}

// Array text is first reduced to one form, so int[3][] becomes int[]. ColumnTypeOf strips that
// suffix again and calls back here with int, which ends the recursion.
base::Result<sqlschema::Type*> ParseType(Arena& arena, std::string_view text) {
  ColumnDesc d;
  if (std::optional<std::string> elem = ArrayTypeOf(text)) {
    d.typ = "array";
    d.fmtype = *elem + "[]";
  } else {
    BASE_ASSIGN_OR_RETURN(d, ParseColumn(text));
  }
  BASE_ASSIGN_OR_RETURN(sqlschema::Type * t, ColumnTypeOf(arena, d));
  // A name the mapping does not know is the caller's own type.
  if (auto* u = dynamic_cast<UnsupportedType*>(t)) {
    return static_cast<sqlschema::Type*>(arena.New<UserDefinedType>(u->T));
  }
  return t;
}

namespace {

// A float's precision picks the type: 1 to 24 gives real, and 25 to 53 or an unset 0 gives double
// precision. So float(24) is written as real, float(25) as double precision, and 54 is an error.
base::Result<std::string> FormatFloat(const FloatType* f) {
  std::string t = Lower(f->T);
  if (t == "float") {
    if (f->Precision == 0 || (f->Precision >= 25 && f->Precision <= 53)) return std::string("double precision");
    if (f->Precision >= 1 && f->Precision <= 24) return std::string("real");
    return base::Errorf("postgres: precision for type float must be between 1 and 53: %d", f->Precision);
  }
  if (t == "float4") return std::string("real");
  if (t == "float8") return std::string("double precision");
  return t;
}

// Both names are written as numeric. A zero scale is the default and is left out, so (10,0) gives
// numeric(10). A scale without a precision, such as (0,2), cannot be written and is refused.
base::Result<std::string> FormatDecimal(const DecimalType* d) {
  std::string t = Lower(d->T);
  if (t != "numeric" && t != "decimal") return base::Errorf("postgres: unexpected decimal type: %q", d->T);
  if (d->Scale < 0) return base::Errorf("postgres: decimal type must have scale >= 0: %d", d->Scale);
  if (d->Precision == 0 && d->Scale > 0) {
    return base::Errorf("postgres: decimal type must have precision between 1 and 1000: %d", d->Precision);
  }
  if (d->Precision == 0 && d->Scale == 0) return std::string("numeric");
  if (d->Scale == 0) return base::Sprintf("numeric(%d)", d->Precision);
  return base::Sprintf("numeric(%d,%d)", d->Precision, d->Scale);
}

// Size 0 means different things here: char without a length is one character, so it becomes
// character(1), whereas varchar without a length has no limit and is written without a number.
base::Result<std::string> FormatString(const StringType* s) {
  std::string t = Lower(s->T);
  if (t == "char" || t == "character") return base::Sprintf("character(%d)", s->Size == 0 ? 1 : s->Size);
  if (t == "varchar" || t == "character varying") {
    return s->Size == 0 ? std::string("character varying") : base::Sprintf("character varying(%d)", s->Size);
  }
  if (t == "text" || t == "name" || t == "bpchar") return t;
  return base::Errorf("postgres: unexpected string type: %q", s->T);
}

// The numbered aliases are turned into the word forms, so serial8 and bigserial compare as equal
// text.
base::Result<std::string> FormatSerial(const SerialType* s) {
  std::string t = Lower(s->T);
  if (t == "smallserial" || t == "serial" || t == "bigserial") return t;
  if (t == "serial2") return std::string("smallserial");
  if (t == "serial4") return std::string("serial");
  if (t == "serial8") return std::string("bigserial");
  return base::Errorf("postgres: unexpected serial type: %q", s->T);
}

// The name keeps its case, unlike the built-in names, because it belongs to an object in the
// schema.
base::Result<std::string> Named(const std::string& t, std::string_view what) {
  if (t.empty()) return base::Errorf("postgres: missing %s type name", what);
  return t;
}

// The lower-cased name when it is one of `names`, else the refusal.
base::Result<std::string> OneOf(const std::string& t, const std::set<std::string_view>& names, std::string_view what) {
  std::string l = Lower(t);
  if (names.count(l) == 0) return base::Errorf("postgres: unsupported %s type: %q", what, t);
  return l;
}

}  // namespace

// Gives the text by which types can be written or compared, so aliases must end in one spelling:
// int and int4 both give integer.
base::Result<std::string> FormatType(const sqlschema::Type* t) {
  if (auto* i = dynamic_cast<const IntegerType*>(t)) {
    std::string l = Lower(i->T);
    if (l == "int" || l == "int4") return std::string("integer");
    if (l == "int2") return std::string("smallint");
    if (l == "int8") return std::string("bigint");
    return l;
  }
  if (auto* f = dynamic_cast<const FloatType*>(t)) return FormatFloat(f);
  if (auto* d = dynamic_cast<const DecimalType*>(t)) return FormatDecimal(d);
  if (auto* s = dynamic_cast<const StringType*>(t)) return FormatString(s);
  if (auto* b = dynamic_cast<const BoolType*>(t)) {
    std::string l = Lower(b->T);
    return l == "bool" ? std::string("boolean") : l;
  }
  if (auto* tt = dynamic_cast<const TimeType*>(t)) {
    // The alias is taken first so that the precision can go at the end: timestamp with time zone
    // with precision 3 gives timestamptz(3). The default of 6 is left out, and the "time" prefix
    // test keeps a number off date.
    std::string a = TimeAlias(tt->T);
    if (tt->Precision && *tt->Precision != 6 && a.starts_with("time")) a += base::Sprintf("(%d)", *tt->Precision);
    return a;
  }
  if (auto* it = dynamic_cast<const IntervalType*>(t)) {
    std::string s = Lower(it->T);
    // The field comes before the precision, as in interval day to second(3).
    if (!it->F.empty()) s += " " + Lower(it->F);
    if (it->Precision && *it->Precision != 6) s += base::Sprintf("(%d)", *it->Precision);
    return s;
  }
  if (auto* bt = dynamic_cast<const BitType*>(t)) {
    std::string l = Lower(bt->T);
    // A length of 1 is the default for bit and is left out, but it must be written for bit
    // varying, which has no limit without a number.
    if ((l == "bit" && bt->Len > 1) || (l == "bit varying" && bt->Len >= 1)) return base::Sprintf("%s(%d)", l, bt->Len);
    return l;
  }
  if (auto* s = dynamic_cast<const SerialType*>(t)) return FormatSerial(s);
  if (auto* o = dynamic_cast<const OIDType*>(t)) return OneOf(o->T, OIDNames(), "object identifier");
  if (auto* r = dynamic_cast<const RangeType*>(t)) return OneOf(r->T, RangeNames(), "range");
  if (auto* ts = dynamic_cast<const TextSearchType*>(t)) return OneOf(ts->T, {"tsvector", "tsquery"}, "text search");
  if (auto* e = dynamic_cast<const EnumType*>(t)) return Named(e->T, "enum");
  if (auto* d = dynamic_cast<const DomainType*>(t)) return Named(d->T, "domain");
  if (auto* c = dynamic_cast<const CompositeType*>(t)) return Named(c->T, "composite");
  // Reading keeps an unknown name as an object, and the refusal comes here, when it has to be
  // written.
  if (auto* u = dynamic_cast<const UnsupportedType*>(t)) return base::Errorf("postgres: unsupported type: %q", u->T);
  // The kinds written as their lower-cased name.
  const std::string* name = nullptr;
  if (auto* x = dynamic_cast<const BinaryType*>(t)) name = &x->T;
  if (auto* x = dynamic_cast<const UUIDType*>(t)) name = &x->T;
  if (auto* x = dynamic_cast<const JSONType*>(t)) name = &x->T;
  if (auto* x = dynamic_cast<const SpatialType*>(t)) name = &x->T;
  if (auto* x = dynamic_cast<const XMLType*>(t)) name = &x->T;
  if (auto* x = dynamic_cast<const NetworkType*>(t)) name = &x->T;
  if (auto* x = dynamic_cast<const CurrencyType*>(t)) name = &x->T;
  if (auto* x = dynamic_cast<const PseudoType*>(t)) name = &x->T;
  if (auto* x = dynamic_cast<const ArrayType*>(t)) name = &x->T;
  if (auto* x = dynamic_cast<const UserDefinedType*>(t)) name = &x->T;
  // An array is written from its own name and not from its element type, so replacing the element
  // with a schema object does not change the text.
  if (name != nullptr) return Lower(*name);
  return base::Errorf("postgres: invalid schema type: %T", t);
}

}  // namespace tessaro::postgres::internal
