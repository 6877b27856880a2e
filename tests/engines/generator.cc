/*
 * Builds random GraphQL queries and mutations over a fixed set of seven tables, drawing literals
 * that sit at the edges of each type. Next() chooses query or mutation and asks rootRead or
 * rootWrite for the root fields, and these call the recursive helpers for filters, ordering,
 * selections and row data. The helpers return text fragments and share one GeneratedStep, where
 * they note risks, aliases of unordered lists and aliases of float sums as they write the matching
 * text. Recursion ends through depth arguments. Extremes, Clear and Snapshot use no random
 * choices.
 */
#include "tests/engines/generator.h"

#include <algorithm>
#include <cstdio>

namespace tessaro::enginestest {

namespace {

// kStrings and kInts are the list kinds. They share the pools of kString and kInt, and scalar
// turns them into bracketed lists, so a new list kind also needs a place in isList, pool, scalar
// and columnCondition.
enum class K { kString, kInt, kInt64, kFloat, kBool, kDate, kTimestamp, kUUID, kAny, kTier, kStrings, kInts };

// GraphQL string literal of a text.
std::string quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      // The escape takes six characters and the terminator one, so eight bytes are enough.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Texts that break naive escaping, collation, pattern matching or storage.
const std::vector<std::string>& hostileTexts() {
  // Allocated once and never freed, so references to the texts stay valid through program exit.
  // The text holding a NUL byte needs its explicit length of 3, since construction from a plain
  // literal would stop after the "a". The accented e appears both precomposed and as a letter with
  // a combining mark.
  static const auto* const kTexts = new std::vector<std::string>{
      "", "a", "B", "ab", "alpha", "Zebra", "zebra", "a%b", "x_y", "%", "_", "\u00e9", "e\u0301", "\U0001F600",
      "\u03A9", "'", "\"", "\\", "a\\b", "line\nbreak", "\t", " lead", "trail ", "null", "NULL",
      std::string("a\0b", 3), "\u200b", "<b>", "$1", "--", std::string(300, 'z'), "\u00ff\u00fe"};
  return *kTexts;
}

std::vector<std::string> quoted(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const std::string& t : texts) out.push_back(quote(t));
  return out;
}

// Literal pools by kind.
const std::vector<std::string>& pool(K kind) {
  // Entries in these pools are finished GraphQL literals, quotes included, so callers paste them
  // into the text without further escaping.
  static const auto* const kStrings = new std::vector<std::string>(quoted(hostileTexts()));
  static const auto* const kInts =
      new std::vector<std::string>{"0", "1", "-1", "2", "7", "2005", "-10", "100", "2147483647", "-2147483648"};
  // 9007199254740992 is 2^53 and the entry one above it is the first whole number a double cannot
  // hold, so a detour through floating point shows up as a changed value. Adding
  // 4611686018427387904 (2^62) to itself gives 2^63, one past the 64-bit maximum.
  static const auto* const kInt64s = new std::vector<std::string>{
      "0", "1", "-1", "5", "-40", "9", "10", "\"9007199254740993\"", "\"9007199254740992\"", "\"9223372036854775807\"",
      "\"-9223372036854775808\"", "\"4611686018427387904\""};
  static const auto* const kFloats = new std::vector<std::string>{
      "0.0", "-0.0", "1.5", "-1.0", "2.25", "0.5", "7.5", "1e300", "-1e300", "5e-324", "0.1", "1e-7", "123456.789"};
  static const auto* const kBools = new std::vector<std::string>{"true", "false"};
  // Leap day and month ends make the month and year steps of updateData land on days that may not
  // exist, such as January 31 plus one month.
  static const auto* const kDates = new std::vector<std::string>{
      "\"2024-02-29\"", "\"0001-01-01\"", "\"9999-12-31\"", "\"2024-01-31\"", "\"1970-01-01\"", "\"2000-03-01\"",
      "\"2023-02-28\""};
  // The entry with +05:30 names the instant 06:30 UTC, so equal instants can be written with
  // different offsets. Fractions go down to microseconds.
  static const auto* const kTimestamps = new std::vector<std::string>{
      "\"2024-02-29T10:00:00Z\"",        "\"0001-01-01T00:00:00Z\"", "\"9999-12-31T23:59:59.999999Z\"",
      "\"1970-01-01T00:00:00Z\"",        "\"2024-01-01T00:00:00.123456Z\"", "\"2024-06-01T12:00:00+05:30\"",
      "\"2023-12-31T23:30:00Z\""};
  static const auto* const kUUIDs = new std::vector<std::string>{
      "\"00000000-0000-0000-0000-000000000000\"", "\"ffffffff-ffff-ffff-ffff-ffffffffffff\"",
      "\"123e4567-e89b-12d3-a456-426614174000\"", "\"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE\""};
  // The accented letter here is written as an escape in the GraphQL text itself, while the string
  // pool holds it as raw UTF-8.
  static const auto* const kAnys = new std::vector<std::string>{
      "1", "1.5", "\"x\"", "{a: [1, 2], b: null}", "[1, \"two\"]", "true", "-0.0", "1e300", "\"\"", "{}", "[]",
      "\"\\u00e9\"", "0"};
  static const auto* const kTiers = new std::vector<std::string>{"GOLD", "SILVER", "BRONZE"};
  switch (kind) {
    case K::kString:
    case K::kStrings:
      return *kStrings;
    case K::kInt:
    case K::kInts:
      return *kInts;
    case K::kInt64:
      return *kInt64s;
    case K::kFloat:
      return *kFloats;
    case K::kBool:
      return *kBools;
    case K::kDate:
      return *kDates;
    case K::kTimestamp:
      return *kTimestamps;
    case K::kUUID:
      return *kUUIDs;
    case K::kAny:
      return *kAnys;
    case K::kTier:
      return *kTiers;
  }
  // Each enumerator has a case above, so this is reached only with a value outside the enum.
  return *kStrings;
}

bool isList(K k) { return k == K::kStrings || k == K::kInts; }
// Kinds with an order: comparisons and ordering keys.
bool ordered(K k) {
  return k == K::kString || k == K::kInt || k == K::kInt64 || k == K::kFloat || k == K::kDate || k == K::kTimestamp ||
         k == K::kTier;
}
bool summable(K k) { return k == K::kInt || k == K::kInt64 || k == K::kFloat; }
// Strings and tiers have an order but are left out here, so no _min or _max field is generated for
// them.
bool extremes(K k) { return summable(k) || k == K::kDate || k == K::kTimestamp; }

// Numbers run from 1 to n: codes("s", 4) gives the quoted literals "s1" to "s4".
std::vector<std::string> codes(std::string_view prefix, int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back(quote(std::string(prefix) + std::to_string(i)));
  return out;
}

}  // namespace

// A column as the generator sees it. Copies with a changed kind also serve as operands, for
// instance when a list column is compared with a single element.
struct Generator::Column {
  std::string name;
  K kind;
  bool nullable = true;
  // Literals to draw from instead of the kind's pool (keys, references,
  // uniques); a few others are drawn too, to reach the error paths.
  std::vector<std::string> values = {};
};

struct Generator::Relation {
  std::string field;
  std::string table;
  // kOne selects and filters as a single object and can be ordered through. kMany and kVia give
  // lists, and kVia, the many-to-many form, takes no orderBy in selection.
  enum Kind { kOne, kMany, kVia } kind;
  // Joins on a nullable unique field.
  bool null_join = false;
};

// The names in key must match entries of columns, and the table name in a relation must match the
// single name of some table, because both lookups fall back to the first entry when nothing
// matches.
struct Generator::Table {
  std::string single, plural;
  std::vector<Column> columns;
  std::vector<std::string> key;
  std::vector<Relation> relations;

  // An unknown name yields the first column, so columns must not be empty.
  const Column& column(const std::string& name) const {
    for (const Column& c : columns) {
      if (c.name == name) return c;
    }
    return columns.front();
  }
};

namespace {

using Table = Generator::Table;

}  // namespace

// The schema as the generator sees it: differential/schema.gql and the
// fields the compiler generates for it.
static const std::vector<Generator::Table>& tables() {
  using R = Generator::Relation;
  // Built on the first call and never freed, so the Table, Column and Relation pointers that the
  // helpers take stay valid.
  static const auto* const kTables = [] {
    // The small code lists are shared between a table's key and the columns that refer to it. With
    // only seven film codes, a review's filmCode often meets an existing film, and repeated
    // inserts often meet a key already in use.
    const std::vector<std::string> studios = codes("s", 4), films = codes("f", 7), people = codes("p", 5),
                                   reviews = codes("r", 8), fans = codes("n", 4), samples = codes("g", 7);
    // Shared by person.handle and fan.idolHandle, the nullable pair behind the relations flagged
    // null_join. The empty text is a handle too, distinct from null.
    const std::vector<std::string> handles = {quote("ann1"), quote("cy"), quote("dd"), quote("ee"), quote("")};
    auto* t = new std::vector<Generator::Table>{
        {"studio",
         "studios",
         {{"code", K::kString, false, studios},
          {"name", K::kString, false, quoted({"north", "south", "east", "west", "", "\u00e9"})},
          {"founded", K::kDate}},
         {"code"},
         {{"films_on_studio", "film", R::kMany}}},
        {"film",
         "films",
         {{"code", K::kString, false, films},
          {"title", K::kString, false},
          {"year", K::kInt},
          {"gross", K::kInt64},
          {"rating", K::kFloat},
          {"tier", K::kTier},
          {"tags", K::kStrings},
          {"scores", K::kInts},
          {"released", K::kDate},
          {"premiere", K::kTimestamp},
          {"active", K::kBool},
          {"extra", K::kAny},
          {"studioCode", K::kString, true, studios}},
         {"code"},
         {{"studio", "studio", R::kOne},
          {"reviews_on_film", "review", R::kMany},
          {"credits_on_film", "credit", R::kMany},
          {"people_via_Credit", "person", R::kVia}}},
        {"person",
         "people",
         {{"code", K::kString, false, people}, {"name", K::kString, false}, {"handle", K::kString, true, handles}},
         {"code"},
         {{"credits_on_person", "credit", R::kMany},
          {"films_via_Credit", "film", R::kVia},
          {"fans_on_idol", "fan", R::kMany, true}}},
        {"credit",
         "credits",
         {{"filmCode", K::kString, false, films}, {"personCode", K::kString, false, people}, {"role", K::kString}},
         {"filmCode", "personCode"},
         {{"film", "film", R::kOne}, {"person", "person", R::kOne}}},
        {"review",
         "reviews",
         {{"code", K::kString, false, reviews},
          {"filmCode", K::kString, false, films},
          {"stars", K::kInt},
          {"note", K::kString}},
         {"code"},
         {{"film", "film", R::kOne}}},
        {"fan",
         "fans",
         {{"code", K::kString, false, fans}, {"idolHandle", K::kString, true, handles}},
         {"code"},
         {{"idol", "person", R::kOne, true}}},
        {"sample",
         "samples",
         {{"code", K::kString, false, samples},
          {"grp", K::kString, true, quoted({"a", "b", "c"})},
          {"n", K::kInt},
          {"big", K::kInt64},
          {"x", K::kFloat},
          {"label", K::kString},
          {"uid", K::kUUID}},
         {"code"},
         {}},
    };
    return t;
  }();
  return *kTables;
}

static const Generator::Table& table(const std::string& single) {
  for (const Generator::Table& t : tables()) {
    if (t.single == single) return t;
  }
  return tables().front();
}

// The counter rises before use, so the first alias of a step ends in 1. Aliases must not repeat
// within a step, because unordered and float_sums identify fields by alias alone.
std::string Generator::alias(std::string_view prefix) { return std::string(prefix) + std::to_string(++next_alias_); }

// Returns one literal of the column's kind, a whole list for list kinds, and never a bare null;
// value adds nulls. Columns with their own values leave them for the general pool a little more
// often in filters than in data.
std::string Generator::scalar(const Column& c, bool for_filter) {
  if (!c.values.empty() && !chance(for_filter ? 10 : 5)) return pick(c.values);
  if (c.kind == K::kStrings || c.kind == K::kInts) {
    // Short lists of everyday elements, hostile ones now and then.
    static const std::vector<std::string> kTags = quoted({"x", "y", "z", "", "a%b", "\u00e9", "X"});
    static const std::vector<std::string> kScores = {"0", "1", "2", "3", "-1", "2147483647", "-2147483648"};
    const std::vector<std::string>& elements =
        chance(15) ? pool(c.kind) : (c.kind == K::kStrings ? kTags : kScores);
    std::string out = "[";
    // A length of 0 gives "[]", which is a wanted case. Elements are drawn independently, so a
    // list can hold duplicates.
    for (uint64_t i = 0, n = below(4); i < n; ++i) out += (i > 0 ? ", " : "") + pick(elements);
    return out + "]";
  }
  return pick(pool(c.kind));
}

// Null is drawn only for nullable columns, so rowData never gives null to a required one.
std::string Generator::value(const Column& c, bool for_filter) {
  if (c.nullable && chance(12)) return "null";
  return scalar(c, for_filter);
}

// Writes one column's filter, for example year: { ge: 7 }. The unknown flag tells condition
// whether SQL might evaluate the filter to null: a nullable year sets it with ge, but isNull and
// ne alone do not.
Generator::Built Generator::columnCondition(const Column& c, GeneratedStep& s) {
  std::vector<std::string> ops;
  if (isList(c.kind)) {
    ops = {"includes", "excludes", "includesAll", "excludesAll"};
  } else {
    ops = {"eq", "ne", "in", "nin", "isNull"};
    if (ordered(c.kind)) ops.insert(ops.end(), {"lt", "le", "gt", "ge"});
    if (c.kind == K::kString) ops.insert(ops.end(), {"contains", "startsWith", "endsWith"});
  }
  Built b;
  if (c.kind == K::kString && chance(3)) {
    // Left to PostgreSQL: memory refuses them (a kept divergence).
    static const std::vector<std::string> kPatterns = {"{ like: \"a%\" }", "{ regex: \"^a\", ignoreCase: true }"};
    b.text = c.name + ": { pattern: " + pick(kPatterns) + " }";
    // A pattern match on a null value is unknown in SQL, so the flag follows the column's
    // nullability.
    b.unknown = c.nullable;
    return b;
  }
  std::set<std::string> used;
  std::string body;
  for (uint64_t i = 0, n = chance(20) ? 2 : 1; i < n; ++i) {
    const std::string& op = pick(ops);
    // An input object may name a field only once, so a repeated operator is dropped. The first
    // draw is always kept, so the body is never empty.
    if (!used.insert(op).second) continue;
    // The list element or single value of the operator.
    Column element = c;
    if (c.kind == K::kStrings) element.kind = K::kString;
    if (c.kind == K::kInts) element.kind = K::kInt;
    element.nullable = false;
    std::string v;
    if (op == "isNull") {
      v = chance(50) ? "true" : "false";
    } else if (op == "in" || op == "nin" || op == "includesAll" || op == "excludesAll") {
      v = "[";
      uint64_t n_values = below(4);
      for (uint64_t j = 0; j < n_values; ++j) v += (j > 0 ? ", " : "") + scalar(element, true);
      v += "]";
      // Only the empty list on a nullable column is noted, which happens when n_values comes out
      // as 0 and the text reads nin: [].
      if (op == "nin" && n_values == 0 && c.nullable) s.risks.insert(std::string(kRiskNinEmpty));
    } else if (op == "includes" || op == "excludes") {
      v = scalar(element, true);
    } else {
      // A null operand now and then: "=" then holds for null, orderings for
      // nothing.
      v = chance(8) ? "null" : scalar(element, true);
    }
    // Every condition but isNull and ne is unknown in SQL on a null value,
    // and so is every one but ne against null: "= null" is (x = NULL) OR
    // (x IS NULL AND NULL IS NULL).
    if ((c.nullable || v == "null") && op != "isNull" && op != "ne") b.unknown = true;
    body += (body.empty() ? "" : ", ") + op + ": " + v;
  }
  b.text = c.name + ": { " + body + " }";
  return b;
}

Generator::Built Generator::condition(const Table& t, int depth, GeneratedStep& s) {
  // From depth 3 on the roll is fixed at 0, which forces a plain column condition and ends the
  // recursion. Otherwise rolls below 55 give a column, 55 to 66 _and, 67 to 76 _or, 77 to 84 _not,
  // and the rest a relation, or a column again if the table has none.
  const uint64_t roll = depth >= 3 ? 0 : below(100);
  auto object = [&](int d, Built* out) {
    // One to two conditions on distinct keys.
    std::set<std::string> keys;
    std::string body;
    for (uint64_t i = 0, n = chance(25) ? 2 : 1; i < n; ++i) {
      Built b = condition(t, d, s);
      // The text up to the first colon is the field name, such as year or _and. A second condition
      // with the same name is dropped to keep the object valid, yet risks it has already added to
      // s remain, so risks can cover more than the final text.
      std::string key = b.text.substr(0, b.text.find(':'));
      if (!keys.insert(key).second) continue;
      body += (body.empty() ? "" : ", ") + b.text;
      // One unknown member marks the whole object, and through out also the enclosing _and, _or or
      // _not.
      out->unknown = out->unknown || b.unknown;
    }
    return "{ " + body + " }";
  };
  Built b;
  if (roll < 55 || (t.relations.empty() && roll >= 85)) {
    std::vector<const Column*> columns;
    for (const Column& c : t.columns) columns.push_back(&c);
    return columnCondition(*pick(columns), s);
  }
  if (roll < 77) {
    const bool both = roll < 67;
    std::string list;
    // Between one and three objects, each a level deeper. Repeated fields are no problem across
    // list elements, only inside one object.
    for (uint64_t i = 0, n = 1 + below(3); i < n; ++i) list += (i > 0 ? ", " : "") + object(depth + 1, &b);
    b.text = std::string(both ? "_and" : "_or") + ": [" + list + "]";
    return b;
  }
  if (roll < 85) {
    Built inner;
    // The inner flag is kept apart from b, so the result of _not reports unknown as false; the
    // risk in s already records the case.
    b.text = "_not: " + object(depth + 1, &inner);
    // SQL leaves NOT of an unknown condition unknown; memory's is true.
    if (inner.unknown) s.risks.insert(std::string(kRiskNot));
    return b;
  }
  const Relation& r = pick(t.relations);
  // Relations that join on a nullable unique meet a kept divergence: now and
  // then only.
  if (r.null_join && !chance(30)) return columnCondition(pick(t.columns), s);
  if (r.null_join) s.risks.insert(std::string(kRiskNullJoin));
  const Table& other = table(r.table);
  // A to-one relation takes the related table's conditions directly, as in film: { year: { ge: 7 }
  // }. The object lambda cannot serve here because it draws conditions for t, not for other.
  if (r.kind == Relation::kOne) {
    b.text = r.field + ": " + [&] {
      std::string body;
      std::set<std::string> keys;
      for (uint64_t i = 0, n = chance(25) ? 2 : 1; i < n; ++i) {
        Built c = condition(other, depth + 1, s);
        std::string key = c.text.substr(0, c.text.find(':'));
        if (!keys.insert(key).second) continue;
        body += (body.empty() ? "" : ", ") + c.text;
      }
      return "{ " + body + " }";
    }();
    return b;
  }
  // To-many filters test for a matching row, as in reviews_on_film: { exist: { stars: { ge: 2 } }
  // }, compare the number of rows, or stay empty.
  const uint64_t how = below(10);
  if (how < 6) {
    Built c = condition(other, depth + 1, s);
    b.text = r.field + ": { exist: { " + c.text + " } }";
  } else if (how < 9) {
    static const std::vector<std::string> kCounts = {"eq: 0", "ge: 1", "ge: 2", "lt: 2", "gt: 0", "ne: 1"};
    b.text = r.field + ": { count: { " + pick(kCounts) + " } }";
  } else {
    b.text = r.field + ": {}";
  }
  return b;
}

// Returns the orderBy argument, or an empty string when there are no keys. Callers must look at
// total before adding limit, offset or first: it is true only when the table's key columns end the
// list.
std::string Generator::orderBy(const Table& t, bool grouped, bool* total, GeneratedStep& s) {
  std::vector<std::string> keys;
  auto dir = [&] { return chance(50) ? "ASC" : "DESC"; };
  std::set<std::string> used;
  // Up to two leading keys are tried. A draw that does not suit is skipped and not repeated, so
  // there may be fewer.
  for (uint64_t i = 0, n = below(3); i < n; ++i) {
    const uint64_t roll = below(10);
    if (roll < 5 || t.relations.empty()) {
      const Column& c = pick(t.columns);
      // Any has no order in memory, which reports every comparison.
      if (isList(c.kind) || (c.kind == K::kAny && !chance(10))) continue;
      // Own columns are stored by name and related ones by dotted path, so code and film.code
      // count as different keys.
      if (!used.insert(c.name).second) continue;
      keys.push_back("{ " + c.name + ": " + dir() + " }");
      continue;
    }
    // A key reached through one or two to-one relations.
    std::vector<const Relation*> ones;
    // Only to-one relations lead to a single row and so to one value to sort by.
    for (const Relation& r : t.relations) {
      if (r.kind == Relation::kOne) ones.push_back(&r);
    }
    if (ones.empty()) continue;
    const Relation* r = pick(ones);
    if (r->null_join && !chance(30)) continue;
    const Table* other = &table(r->table);
    std::string path = r->field;
    // Grows by one brace for each extra level in path. Going from film to studio makes path "film:
    // { studio" and close two braces, so the finished key is { film: { studio: { name: ASC } } }.
    std::string close = " }";
    if (r->null_join) s.risks.insert(std::string(kRiskNullJoin));
    // Of the tables reached through a to-one relation, film alone has such a relation itself, so
    // the two-step path is film, then studio.
    for (const Relation& next : other->relations) {
      if (next.kind == Relation::kOne && chance(30)) {
        path += ": { " + next.field;
        close += " }";
        other = &table(next.table);
        break;
      }
    }
    const Column& c = pick(other->columns);
    if (isList(c.kind) || c.kind == K::kAny) continue;
    if (chance(15) && (summable(c.kind) || extremes(c.kind))) {
      // An aggregate of the related row.
      const std::string fn = summable(c.kind) && chance(50) ? (chance(50) ? "_sum" : "_avg") : (chance(50) ? "_min" : "_max");
      if (c.kind == K::kInt64) s.risks.insert(std::string(kRiskInt64Order));
      if (c.kind == K::kFloat && (fn == "_sum" || fn == "_avg")) s.risks.insert(std::string(kRiskFloatSums));
      keys.push_back("{ " + path + ": { " + c.name + fn + ": " + dir() + " }" + close);
      continue;
    }
    if (!used.insert(path + "." + c.name).second) continue;
    // Noted for Int64 keys reached through a relation; the table's own Int64 columns, handled
    // earlier in the loop, add no risk.
    if (c.kind == K::kInt64) s.risks.insert(std::string(kRiskInt64Order));
    keys.push_back("{ " + path + ": { " + c.name + ": " + dir() + " }" + close);
  }
  (void)grouped;
  // The key last makes the order total; without it the list compares in any
  // order.
  *total = chance(85);
  if (*total) {
    // A key column may already be among the leading keys. As separate list elements the two do not
    // clash, and the later one changes nothing in the order.
    for (const std::string& k : t.key) keys.push_back("{ " + k + ": " + dir() + " }");
  }
  if (keys.empty()) return "";
  std::string out = "orderBy: [";
  for (size_t i = 0; i < keys.size(); ++i) out += (i > 0 ? ", " : "") + keys[i];
  return out + "]";
}

// Writes between one and max aliased aggregate fields, each with a leading space so that the
// result can follow other fields directly.
std::string Generator::aggregates(const Table& t, GeneratedStep& s, int max) {
  std::string out;
  for (int i = 0, n = 1 + static_cast<int>(below(max)); i < n; ++i) {
    const Column& c = pick(t.columns);
    const std::string a = alias("a");
    std::vector<std::string> fns;
    // Listing sum and avg twice raises their odds: for an Int column they fill four of the seven
    // entries, beside min, max and count.
    if (summable(c.kind)) fns.insert(fns.end(), {"sum", "avg", "sum", "avg"});
    if (extremes(c.kind)) fns.insert(fns.end(), {"min", "max"});
    if (!isList(c.kind)) fns.push_back("count");
    // List columns have no function of their own here, so they always end up as _count.
    if (fns.empty() || chance(15)) fns = {"_count"};
    const std::string& fn = pick(fns);
    if (fn == "_count") {
      out += " " + a + ": _count";
      continue;
    }
    std::string field = c.name + "_" + fn;
    if ((fn == "count" || fn == "sum" || fn == "avg") && chance(20)) field += "(distinct: true)";
    // Floating-point addition depends on the order of the terms, so these fields are recorded by
    // alias.
    if (c.kind == K::kFloat && (fn == "sum" || fn == "avg")) s.float_sums.insert(a);
    out += " " + a + ": " + field;
  }
  return out;
}

// Writes a single condition on a group: the row count, or an aggregate of a random column. An
// average is compared with Float literals whatever the column's kind, while a sum, minimum or
// maximum keeps that kind.
std::string Generator::having(const Table& t, GeneratedStep& s) {
  const Column& c = pick(t.columns);
  std::string field = "_count";
  K kind = K::kInt;
  if (summable(c.kind) && chance(50)) {
    const bool avg = chance(40);
    field = c.name + (avg ? "_avg" : "_sum");
    kind = avg ? K::kFloat : c.kind;
    if (c.kind == K::kFloat) s.risks.insert(std::string(kRiskFloatSums));
  } else if (extremes(c.kind) && chance(50)) {
    field = c.name + (chance(50) ? "_min" : "_max");
    kind = c.kind;
  }
  // The operand has no values of its own, so scalar draws from the pool of its kind.
  Column operand{field, kind, true};
  static const std::vector<std::string> kOps = {"eq", "ne", "lt", "ge", "gt", "isNull"};
  const std::string& op = pick(kOps);
  // Counts are compared with 0 to 3, near the size of real groups. The field name has to be tested
  // as well, because the sum of an Int column also has kind kInt.
  std::string v = op == "isNull" ? "false" : (kind == K::kInt && field == "_count" ? std::to_string(below(4))
                                                                                  : scalar(operand, true));
  return "having: { " + field + ": { " + op + ": " + v + " } }";
}

// Writes an aliased list with optional arguments and a selection, and marks the alias as unordered
// unless orderBy made the order total.
std::string Generator::listField(const Table& t, const std::string& field, int depth, bool may_order,
                                 GeneratedStep& s) {
  const std::string a = alias("l");
  std::vector<std::string> args;
  if (chance(50)) {
    std::string body = condition(t, 1, s).text;
    args.push_back("where: { " + body + " }");
  }
  bool total = false;
  if (may_order && chance(80)) {
    std::string o = orderBy(t, false, &total, s);
    if (!o.empty()) args.push_back(o);
  }
  // Without a total order, which rows a limit or offset keeps would be up to the engine, so both
  // need total. A limit of 0 can occur.
  if (total && chance(40)) args.push_back("limit: " + std::to_string(below(4)));
  if (total && chance(25)) args.push_back("offset: " + std::to_string(below(3)));
  if (!total) s.unordered.insert(a);
  std::string out = a + ": " + field;
  if (!args.empty()) {
    out += "(";
    for (size_t i = 0; i < args.size(); ++i) out += (i > 0 ? ", " : "") + args[i];
    out += ")";
  }
  return out + " {" + selection(t, depth + 1, s) + " }";
}

// Writes columns and, above depth 2, related objects, lists and aggregates. From a root at depth 0
// this allows two levels of relations, the second showing columns only. The first column drawn is
// always new, so the selection is never empty.
std::string Generator::selection(const Table& t, int depth, GeneratedStep& s) {
  std::string out;
  std::set<std::string> used;
  for (uint64_t i = 0, n = 1 + below(4); i < n; ++i) {
    const Column& c = pick(t.columns);
    if (used.insert(c.name).second) out += " " + c.name;
  }
  if (chance(5)) out += " __typename";
  if (depth >= 2) return out;
  for (const Relation& r : t.relations) {
    if (!chance(r.kind == Relation::kOne ? 30 : 20) || (r.null_join && !chance(30))) continue;
    if (r.null_join) s.risks.insert(std::string(kRiskNullJoin));
    const Table& other = table(r.table);
    if (r.kind == Relation::kOne) {
      out += " " + alias("o") + ": " + r.field + " {" + selection(other, depth + 1, s) + " }";
    } else if (r.kind == Relation::kMany && chance(25)) {
      // The related rows' aggregates: one object per parent.
      std::string where = chance(40) ? "(where: { " + condition(other, 2, s).text + " })" : "";
      out += " " + alias("g") + ": " + r.field + where + " {" + aggregates(other, s, 3) + " }";
    } else {
      // A many-to-many field takes no ordering of its own rows.
      out += " " + listField(other, r.field, depth, r.kind == Relation::kMany, s);
    }
  }
  return out;
}

// The table of a root field: films, which hold every kind, most often.
static const Generator::Table& someTable(uint64_t roll) {
  // Rolls from 45 on spread over the seven tables by remainder: 50 % 7 is 1, which is film.
  // Together with its own range, film takes 38 of 100 rolls and sample 23.
  return roll < 30 ? table("film") : (roll < 45 ? table("sample") : tables()[roll % tables().size()]);
}

std::string Generator::rootRead(GeneratedStep& s) {
  const Table& t = someTable(below(100));
  // Below 40 the field is a list, then comes a row by key up to 49, the first row of an order up
  // to 57, plain aggregates up to 69, distinct rows up to 79, and groups with aggregates above
  // that.
  const uint64_t roll = below(100);
  if (roll < 40) return listField(t, t.plural, 0, true, s);
  if (roll < 50) {
    std::string key;
    // Credit has a two-column key, and both parts must be given.
    for (const std::string& k : t.key) key += (key.empty() ? "" : ", ") + k + ": " + scalar(t.column(k), true);
    return alias("k") + ": " + t.single + "(key: { " + key + " }) {" + selection(t, 0, s) + " }";
  }
  if (roll < 58) {
    bool total = false;
    std::string o = orderBy(t, false, &total, s);
    // The first row is well defined only under a total order; failing that, a plain list is
    // written and the order drawn here is dropped.
    if (!total) return listField(t, t.plural, 0, true, s);
    std::string where = chance(60) ? "where: { " + condition(t, 1, s).text + " }, " : "";
    // A total order always has text, so the comma that ends where is followed by an argument.
    return alias("k") + ": " + t.single + "(first: { " + where + o + " }) {" + selection(t, 0, s) + " }";
  }
  const std::string where = chance(50) ? "where: { " + condition(t, 1, s).text + " }" : "";
  if (roll < 70) {
    const std::string a = alias("l");
    return a + ": " + t.plural + (where.empty() ? "" : "(" + where + ")") + " {" + aggregates(t, s, 4) + " }";
  }
  // Groups (or distinct rows) by one or two columns.
  std::vector<std::string> group;
  // Drawing the same column twice leaves a single group column.
  for (uint64_t i = 0, n = 1 + below(2); i < n; ++i) {
    const Column& c = pick(t.columns);
    if (std::find(group.begin(), group.end(), c.name) == group.end()) group.push_back(c.name);
  }
  std::string fields;
  for (const std::string& g : group) fields += " " + g;
  const std::string a = alias("l");
  std::vector<std::string> args;
  if (!where.empty()) args.push_back(where);
  if (roll < 80) {
    s.unordered.insert(a);
    args.push_back("distinct: true");
  } else {
    fields += aggregates(t, s, 3);
    if (chance(40)) args.push_back(having(t, s));
    // Groups differ in their group columns: ordering by all of them is total.
    std::string keys;
    bool orderable = true;
    if (chance(40)) {
      // An aggregate as a leading key: ties fall to the group columns.
      const Column& c = pick(t.columns);
      std::string key = "_count";
      if (summable(c.kind) && chance(60)) key = c.name + (chance(50) ? "_sum" : "_avg");
      // This may replace the sum or average chosen just above, since numeric kinds pass both
      // tests.
      if (extremes(c.kind) && chance(40)) key = c.name + (chance(50) ? "_min" : "_max");
      // Risks are noted before it is settled whether the ordering is written, so they may remain
      // when orderBy is left out.
      if (c.kind == K::kInt64 && key != "_count") s.risks.insert(std::string(kRiskInt64Order));
      if (c.kind == K::kFloat && (key.ends_with("_sum") || key.ends_with("_avg"))) {
        s.risks.insert(std::string(kRiskFloatSums));
      }
      keys += "{ " + key + ": " + (chance(50) ? "ASC" : "DESC") + " }, ";
    }
    for (const std::string& g : group) {
      K kind = t.column(g).kind;
      // One list or Any column in the group is enough to give up the ordering, as orderBy does not
      // rely on such columns either.
      if (isList(kind) || kind == K::kAny) orderable = false;
      keys += "{ " + g + ": " + (chance(50) ? "ASC" : "DESC") + " }, ";
    }
    if (orderable && chance(85)) {
      // Each key ends in a comma and a space, and the last pair is cut off. The group has at least
      // one column, so keys is never empty.
      args.push_back("orderBy: [" + keys.substr(0, keys.size() - 2) + "]");
    } else {
      s.unordered.insert(a);
    }
  }
  std::string out = a + ": " + t.plural;
  if (!args.empty()) {
    out += "(";
    for (size_t i = 0; i < args.size(); ++i) out += (i > 0 ? ", " : "") + args[i];
    out += ")";
  }
  return out + " {" + fields + " }";
}

// Writes one row as an input object. With whole set, each column appears, possibly as null;
// otherwise optional columns may be left out, which tests an absent field as opposed to an
// explicit null.
std::string Generator::rowData(const Table& t, bool whole) {
  std::string out;
  for (const Column& c : t.columns) {
    const bool required = !c.nullable || std::find(t.key.begin(), t.key.end(), c.name) != t.key.end();
    if (!required && !whole && chance(30)) continue;
    out += (out.empty() ? "" : ", ") + c.name + ": " + value(c, false);
  }
  return "{ " + out + " }";
}

std::string Generator::updateData(const Table& t, GeneratedStep& s) {
  std::string out;
  std::set<std::string> used;
  for (uint64_t i = 0, n = 1 + below(3); i < n; ++i) {
    const Column& c = pick(t.columns);
    const bool key = std::find(t.key.begin(), t.key.end(), c.name) != t.key.end();
    // Key columns are seldom changed, and a column already used is skipped because a field may
    // appear only once.
    if ((key && !chance(10)) || !used.insert(c.name).second) continue;
    std::string entry;
    // These kinds have no _update form below, so they are always set to a plain value. What
    // reaches the branches after this is numeric, a date or timestamp, or a list.
    if (chance(55) || c.kind == K::kString || c.kind == K::kBool || c.kind == K::kUUID || c.kind == K::kAny ||
        c.kind == K::kTier) {
      entry = c.name + ": " + value(c, false);
    } else if (summable(c.kind)) {
      Column operand = c;
      operand.nullable = false;
      entry = c.name + "_update: { " + (chance(50) ? "inc" : "dec") + ": " + scalar(operand, false) + " }";
    } else if (c.kind == K::kDate || c.kind == K::kTimestamp) {
      std::vector<std::string> units = {"days", "months", "years", "weeks"};
      // Units below a day apply to timestamps only.
      if (c.kind == K::kTimestamp) units.insert(units.end(), {"hours", "minutes", "seconds", "milliseconds"});
      static const std::vector<std::string> kAmounts = {"1", "2", "12", "-1", "30", "400", "100000"};
      std::string duration;
      std::set<std::string> seen;
      for (uint64_t j = 0, m = 1 + below(2); j < m; ++j) {
        const std::string& u = pick(units);
        if (!seen.insert(u).second) continue;
        duration += (duration.empty() ? "" : ", ") + u + ": " + pick(kAmounts);
      }
      if (seen.contains("years")) s.risks.insert(std::string(kRiskLeapYears));
      entry = c.name + "_update: { " + (chance(50) ? "inc" : "dec") + ": { " + duration + " } }";
    } else {
      static const std::vector<std::string> kListSteps = {"append", "prepend", "add", "remove"};
      std::string steps;
      for (uint64_t j = 0, m = 1 + below(2); j < m; ++j) {
        // Each step is an object of its own, so the same operation may appear twice. The operand
        // is itself a list, since c keeps its list kind: tags_update: [{ append: ["x", "y"] }].
        steps += (j > 0 ? ", " : "") + std::string("{ ") + pick(kListSteps) + ": " + scalar(c, false) + " }";
      }
      entry = c.name + "_update: [" + steps + "]";
    }
    out += (out.empty() ? "" : ", ") + entry;
  }
  // Reached when each draw fell on a key column that was passed over. The last column of each
  // table is outside its key, so setting it gives a non-empty object without touching the key.
  if (out.empty()) {
    const Column& c = t.columns.back();
    out = c.name + ": " + value(c, false);
  }
  return "{ " + out + " }";
}

// Writes one aliased mutation field, which takes no selection. Rolls below 20 insert one row,
// below 30 several, below 45 upsert, below 65 update by key, below 75 update by filter, below 87
// delete by key, and the rest delete by filter.
std::string Generator::rootWrite(GeneratedStep& s) {
  const Table& t = someTable(below(100));
  const std::string a = alias("m");
  const uint64_t roll = below(100);
  auto key = [&] {
    std::string out;
    for (const std::string& k : t.key) out += (out.empty() ? "" : ", ") + k + ": " + scalar(t.column(k), true);
    return "{ " + out + " }";
  };
  if (roll < 20) return a + ": " + t.single + "_insert(data: " + rowData(t, false) + ")";
  if (roll < 30) {
    // Rows of one insert give the same columns.
    std::string rows;
    const uint64_t n = 2 + below(2);
    for (uint64_t i = 0; i < n; ++i) rows += (i > 0 ? ", " : "") + rowData(t, true);
    return a + ": " + t.single + "_insertMany(data: [" + rows + "])";
  }
  if (roll < 45) return a + ": " + t.single + "_upsert(data: " + rowData(t, true) + ")";
  if (roll < 65) return a + ": " + t.single + "_update(key: " + key() + ", data: " + updateData(t, s) + ")";
  if (roll < 75) {
    // Updating all rows takes its own argument in place of a filter and is kept infrequent, so
    // that most updates touch a part of the table.
    std::string which = chance(10) ? "all: true" : "where: { " + condition(t, 1, s).text + " }";
    return a + ": " + t.single + "_updateMany(" + which + ", data: " + updateData(t, s) + ")";
  }
  if (roll < 87) return a + ": " + t.single + "_delete(key: " + key() + ")";
  return a + ": " + t.single + "_deleteMany(where: { " + condition(t, 1, s).text + " })";
}

GeneratedStep Generator::Next() {
  GeneratedStep s;
  // Reset here and not per root field, so the two or three fields of one step still get different
  // aliases.
  next_alias_ = 0;
  s.mutation = chance(35);
  std::string fields;
  // A step usually has one root field; otherwise a mutation has two and a query two or three.
  for (uint64_t i = 0, n = chance(75) ? 1 : 2 + below(s.mutation ? 1 : 2); i < n; ++i) {
    fields += "\n  " + (s.mutation ? rootWrite(s) : rootRead(s));
  }
  s.text = std::string(s.mutation ? "mutation" : "query") + " G {" + fields + "\n}\n";
  return s;
}

std::string Generator::Extremes() {
  return R"(mutation G {
  sample_insertMany(data: [
    { code: "g1", grp: "a", n: 2147483647, big: "9223372036854775807", x: 1e300, label: "p", uid: "00000000-0000-0000-0000-000000000000" }
    { code: "g2", grp: "a", n: 1, big: 1, x: -0.0, label: "", uid: null }
    { code: "g3", grp: "a", n: -10, big: -10, x: 0.0, label: "a\u0301", uid: "ffffffff-ffff-ffff-ffff-ffffffffffff" }
    { code: "g4", grp: "b", n: -2147483648, big: "-9223372036854775808", x: 5e-324, label: null, uid: null }
    { code: "g5", grp: "b", n: null, big: "9007199254740993", x: -1e300, label: "%_\\", uid: null }
    { code: "g6", grp: null, n: 0, big: null, x: null, label: "\u00e9", uid: "123e4567-e89b-12d3-a456-426614174000" }
  ])
}
)";
}

// Rows that refer to others go first: credit and review before film, credit and fan before person,
// film before studio. GraphQL runs the root fields of a mutation one after another, so the written
// order holds. A new table needs its own line here.
std::string Generator::Clear() {
  return R"(mutation G {
  credit_deleteMany(all: true)
  review_deleteMany(all: true)
  fan_deleteMany(all: true)
  film_deleteMany(all: true)
  person_deleteMany(all: true)
  studio_deleteMany(all: true)
  sample_deleteMany(all: true)
}
)";
}

// Reads every column of each table in ascending key order, so two snapshots of equal data list
// their rows alike. Credits, for instance, are ordered by filmCode and then personCode. Rows past
// the limit of 1000 per table are not included.
std::string Generator::Snapshot() {
  std::string out = "query G {\n";
  for (const Table& t : tables()) {
    std::string order, fields;
    for (const std::string& k : t.key) order += (order.empty() ? "" : ", ") + std::string("{ ") + k + ": ASC }";
    for (const Column& c : t.columns) fields += " " + c.name;
    out += "  " + t.plural + "(orderBy: [" + order + "], limit: 1000) {" + fields + " }\n";
  }
  return out + "}\n";
}

}  // namespace tessaro::enginestest
