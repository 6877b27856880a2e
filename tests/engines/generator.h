#pragma once

// A seeded generator of valid random operations over the differential
// suite's schema (differential/schema.gql: every scalar kind, an enum
// declared out of alphabetical order, one-to-many and many-to-many
// relations): reads with conditions nested up to three deep, orderings
// (through to-one relations too), pages, distinct rows, aggregates and
// groups with conditions on them, nested relation selections; inserts,
// upserts, updates with transforms, and deletes, one or two per operation.
// Values come from pools of hostile texts (NUL, quotes, backslashes,
// combining marks, emoji, LIKE metacharacters, long text) and numeric
// extremes (Int and Int64 limits, ±0, 1e300, the smallest double, dates
// 0001 to 9999). The same seed gives the same operations.
//
//   Generator g(51);
//   GeneratedStep s = g.Next();   // s.text: one operation named "G"

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro::enginestest {

// Constructs that can meet a kept divergence, by the divergence's name, or
// that the figures count; a step carries those it uses.
inline constexpr std::string_view kRiskNot = "three-valued not";
inline constexpr std::string_view kRiskNinEmpty = "nin of an empty list";
inline constexpr std::string_view kRiskNullJoin = "join on a null key";
inline constexpr std::string_view kRiskLeapYears = "years added to 29 February";
inline constexpr std::string_view kRiskFloatSums = "float sums in row order";
inline constexpr std::string_view kRiskInt64Order = "Int64 ordered through a relation or as an aggregate";

struct GeneratedStep {
  // One operation named "G".
  std::string text;
  bool mutation = false;
  // Response keys of lists without a total order: compared in any order.
  std::set<std::string> unordered;
  // Response keys of float sums and averages, which each engine adds up in
  // its own row order.
  std::set<std::string> float_sums;
  // The risks (kRisk…) of the constructs the operation uses.
  std::set<std::string> risks;
};

class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed) {}
  GeneratedStep Next();

  // The rows the generated runs start from beside the suite's seed: samples
  // holding the numeric extremes; one mutation named "G".
  static std::string Extremes();
  // Deletes every row of every table; one mutation named "G".
  static std::string Clear();
  // Every row of every table, in key order; one query named "G".
  static std::string Snapshot();

  // The schema as the generator sees it (generator.cc).
  struct Table;
  struct Column;
  struct Relation;

 private:
  struct Built {
    std::string text;
    // A condition on a nullable value that SQL can leave unknown.
    bool unknown = false;
  };

  uint64_t below(uint64_t n) { return n == 0 ? 0 : rng_() % n; }
  bool chance(int percent) { return below(100) < static_cast<uint64_t>(percent); }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[below(v.size())];
  }
  std::string alias(std::string_view prefix);

  std::string value(const Column& c, bool for_filter);
  std::string scalar(const Column& c, bool for_filter);
  Built condition(const Table& t, int depth, GeneratedStep& s);
  Built columnCondition(const Column& c, GeneratedStep& s);
  std::string orderBy(const Table& t, bool grouped_by_aggregates, bool* total, GeneratedStep& s);
  std::string selection(const Table& t, int depth, GeneratedStep& s);
  std::string listField(const Table& t, const std::string& field, int depth, bool may_order, GeneratedStep& s);
  std::string aggregates(const Table& t, GeneratedStep& s, int max);
  std::string having(const Table& t, GeneratedStep& s);
  std::string rootRead(GeneratedStep& s);
  std::string rowData(const Table& t, bool whole);
  std::string updateData(const Table& t, GeneratedStep& s);
  std::string rootWrite(GeneratedStep& s);

  std::mt19937_64 rng_;
  int next_alias_ = 0;
};

}  // namespace tessaro::enginestest
