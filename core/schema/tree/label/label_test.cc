/*
 * Pins the label vocabulary against values written out in full, so a changed wording, a moved kind
 * number or a different split shows up as a failure. Most tests put expected values in a table and
 * loop over it, tagging failures with the index or name of the row. The last one also ties the
 * field kinds and root kinds to the keys of the metric tables, so a new kind needs an entry there
 * as well. The tests share no fixture or state and can run alone or in any order.
 */
#include "core/schema/tree/label/label.h"

#include <gtest/gtest.h>

#include "core/engineapi/metrics/metric/metric.h"
#include "core/schema/tree/label/pertype.h"

namespace tessaro::label {
namespace {

// Covers the whole numeric range of GenFieldKind, plus one number on each side of it.
TEST(LabelTest, PurposesAndSuffixes) {
  // The row index is the kind number, so rows must stay in enum order. An empty second column
  // means that no suffix is expected.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"QUERY_SINGLE", ""},
      {"QUERY_MULTIPLE", ""},
      {"INSERT_SINGLE", ""},
      {"INSERT_MULTIPLE", ""},
      {"UPSERT_SINGLE", ""},
      {"UPSERT_MULTIPLE", ""},
      {"UPDATE_SINGLE", ""},
      {"UPDATE_MULTIPLE", ""},
      {"DELETE_SINGLE", ""},
      {"DELETE_MULTIPLE", ""},
      {"QUERY_MULTIPLE_BY_SIMILARITY", ""},
      {"QUERY_MULTIPLE_BY_FULL_TEXT_SEARCH", ""},
      {"QUERY_MULTIPLE_ONE_TO_MANY", ""},
      {"QUERY_SINGLE_ONE_TO_ONE", ""},
      {"QUERY_MULTIPLE_MANY_TO_MANY", ""},
      {"METADATA_FIELD", ""},
      {"QUERY_COUNT", ""},  // 16 shares the purpose of 17 but has no suffix
      {"QUERY_COUNT", "_count"},
      {"QUERY_SUM", "_sum"},
      {"QUERY_AVG", "_avg"},
      {"QUERY_MIN", "_min"},
      {"QUERY_MAX", "_max"},
      {"TYPENAME", ""},
  };
  // Casting the index walks kinds 0 to 22 without naming them.
  for (int i = 0; i < static_cast<int>(want.size()); ++i) {
    auto kind = static_cast<GenFieldKind>(i);
    EXPECT_EQ(Purpose(kind), want[i].first) << i;
    std::optional<std::string_view> suffix = PerFieldSuffix(kind);
    // Compares presence, not text, so a suffix that is present but empty would fail for a row that
    // expects none.
    EXPECT_EQ(suffix.has_value(), !want[i].second.empty()) << i;
    // EXPECT_EQ does not stop the test, so this guard keeps a missing suffix from being
    // dereferenced after the check above has failed.
    if (suffix) {
      EXPECT_EQ(*suffix, want[i].second) << i;
    }
  }
  // 23 is the first number past the table and -1 the first below it, the two edges of the range
  // check in Purpose.
  EXPECT_EQ(Purpose(static_cast<GenFieldKind>(23)), "");
  EXPECT_EQ(Purpose(static_cast<GenFieldKind>(-1)), "");
  // Formatting prints the number, not "QUERY_SUM".
  EXPECT_EQ(base::Sprintf("%v", GenFieldKind::kSum), "18");
}

// Follows one label of each type through flattening, the choice of argument table and the derived
// metadata.
TEST(LabelTest, ContextsAndMetadata) {
  // One label with everything derived from it: the flattened context, then the two values computed
  // from that context.
  struct Case {
    std::string name;
    // Held through the base pointer, so the loop reaches each label's own override by virtual
    // call.
    GeneratedFieldPtr label;
    GenFieldContext context;
    std::string args_table;
    GenFieldContext::Metadata metadata;
  };
  // Many-to-many is the one row whose argument table differs from the context's Table:
  // "Membership" against "User". The `__typename` row is the one with a purpose but an empty
  // `from`, because its FromType is empty.
  const std::vector<Case> cases = {
      {"root",
       std::make_shared<RootField>(GenFieldKind::kQueryMultipleBySimilarity, "movies_embedding_similarity", "Movie",
                                   "Movie", "embedding"),
       {GenFieldKind::kQueryMultipleBySimilarity, "movies_embedding_similarity", "Movie", "Movie", "embedding"},
       "Movie",
       {"Movie.embedding", "QUERY_MULTIPLE_BY_SIMILARITY"}},
      {"one-to-many",
       std::make_shared<QueryOneToManyField>("reviews_on_movie", "movie", "Review"),
       {GenFieldKind::kQueryMultipleOneToMany, "reviews_on_movie", "Review", "Review", "movie"},
       "Review",
       {"Review.movie", "QUERY_MULTIPLE_ONE_TO_MANY"}},
      {"one-to-one",
       std::make_shared<QueryOneToOneField>("account_on_user", "user", "Account"),
       {GenFieldKind::kQuerySingleOneToOne, "account_on_user", "Account", "Account", "user"},
       "Account",
       {"Account.user", "QUERY_SINGLE_ONE_TO_ONE"}},
      {"many-to-many",
       std::make_shared<QueryManyToManyField>("users_via_Membership", "group", "Membership", "user", "User"),
       {GenFieldKind::kQueryMultipleManyToMany, "users_via_Membership", "User", "Membership", ""},
       "Membership",
       {"Membership", "QUERY_MULTIPLE_MANY_TO_MANY"}},
      {"sum",
       std::make_shared<AggregateField>("budget_sum", "Movie", GenFieldKind::kSum, "budget"),
       {GenFieldKind::kSum, "budget_sum", "Movie", "Movie", "budget"},
       "Movie",
       {"Movie.budget", "QUERY_SUM"}},
      {"row count",
       std::make_shared<AggregateField>("_count", "Movie", GenFieldKind::kTableCount, ""),
       {GenFieldKind::kTableCount, "_count", "Movie", "Movie", ""},
       "Movie",
       {"Movie", "QUERY_COUNT"}},
      {"metadata",
       std::make_shared<MetadataField>("_metadata", "Movie"),
       {GenFieldKind::kMetadataField, "_metadata", "Movie", "Movie", ""},
       "Movie",
       {"Movie", "METADATA_FIELD"}},
      {"typename",
       std::make_shared<TypeNameField>("__typename", "Movie"),
       {GenFieldKind::kTypeName, "__typename", "Movie", "", ""},
       "Movie",
       {"", "TYPENAME"}},
  };
  for (const Case& c : cases) {
    // Built once per case. The two checks after the comparison derive from this same context, so a
    // wrong context can make them fail too.
    GenFieldContext ctx = c.label->GenFieldContext();
    // The defaulted comparison covers all five members, so a name put in the wrong slot is caught
    // here.
    EXPECT_EQ(ctx, c.context) << c.name;
    EXPECT_EQ(ctx.ArgsTable(), c.args_table) << c.name;
    EXPECT_EQ(ctx.GeneratedMetadata(), c.metadata) << c.name;
  }
  // A kind without a purpose gives neither part.
  GenFieldContext odd{static_cast<GenFieldKind>(40), "x", "T", "T", "f"};
  // FromType and FromField are set on purpose: without the early return for an empty purpose,
  // `from` would come out as "T.f".
  EXPECT_EQ(odd.GeneratedMetadata(), GenFieldContext::Metadata{});
}

// The texts are compared character for character, including the backticks and the line break in
// the similarity text.
TEST(LabelTest, Descriptions) {
  // The name "n" appears in none of the expected texts, and "vec" only in that of kind 10, the one
  // root description that prints FromField.
  auto root = [](int kind) {
    return RootField(static_cast<GenFieldKind>(kind), "n", "Movie", "Movie", "vec").Description();
  };
  // Twelve texts, one for each root kind from 0 to 11; the position in the list is the kind
  // number.
  const std::vector<std::string> roots = {
      "✨ Look up a single `Movie` based on `id`, `key` or `first` and return selected fields (or `null` if not found).",
      "✨ List `Movie` objects in the table and return selected fields, optionally filtered by `where` conditions",
      "✨ Insert a single `Movie` into the table and return its key. Columns not specified in `data` will receive "
      "defaults (e.g. `null`).",
      "✨ Insert `Movie` objects into the table and return their keys. Columns not specified in `data` will receive "
      "defaults (e.g. `null`).",
      "✨ Insert or update a single `Movie` into the table, based on the primary key. Returns the key of the newly "
      "inserted or existing updated `Movie`.",
      "✨ Insert or update `Movie` objects into the table, based on the primary key. Returns the key of the newly "
      "inserted or existing updated `Movie`.",
      "✨ Update a single `Movie` based on `id`, `key` or `first`, setting columns specified in `data`. Returns the key "
      "of the updated `Movie` or `null` if not found.",
      "✨ Update `Movie` objects matching `where` conditions (or `all`, if true) according to `data`. Returns the "
      "number of rows updated.",
      "✨ Delete a single `Movie` based on `id`, `key` or `first` and return its key (or `null` if not found).",
      "✨ Delete `Movie` objects matching `where` conditions (or `all`, if true). Returns the number of rows deleted.",
      "✨ List `Movie` objects and return selected fields, ordered by vector similarity between the `vec` field and "
      "`compare_embed`.\n(Alternatively, `compare` can be used if the input is a raw Vector.)",
      "✨ Search for `Movie` objects where fields with the @searchable directive contain a query string. Return "
      "selected fields, ordered by relevance of the query.)",
  };
  // The upper bound comes from the list, so a text added at its end is checked against the next
  // kind number.
  for (int kind = 0; kind < static_cast<int>(roots.size()); ++kind) EXPECT_EQ(root(kind), roots[kind]) << kind;
  // The remaining kinds belong to other label types, and RootField has to answer them with an
  // empty text.
  for (int kind = 12; kind <= 22; ++kind) EXPECT_EQ(root(kind), "") << kind;

  // The constructor takes name, reference and table, while the text prints the table twice and
  // then the reference. The field's own name is not printed.
  EXPECT_EQ(QueryOneToManyField("reviews_on_movie", "movie", "Review").Description(),
            "✨ List `Review` objects in a one-to-many relationship (where `Review`.`movie` is this object).");
  EXPECT_EQ(QueryOneToOneField("account_on_user", "user", "Account").Description(),
            "✨ List `Account` objects in a one-to-one relationship (where `Account`.`user` is this object).");
  // With five string arguments a mix-up is easy. The text uses the fifth, the third twice, then
  // the second and the fourth: "User", "Membership", "Membership", "group", "user".
  EXPECT_EQ(QueryManyToManyField("users_via_Membership", "group", "Membership", "user", "User").Description(),
            "✨ List `User` objects using `Membership` as the join table (a `Membership` object exists where its "
            "`group` is this and its `user` is that).");

  // Every kind gets the same names, so the row count also shows that it leaves out "budget".
  auto agg = [](GenFieldKind kind) { return AggregateField("x", "Movie", kind, "budget").Description(); };
  EXPECT_EQ(agg(GenFieldKind::kTableCount), "✨ Count the number of rows in the `Movie` table.");
  EXPECT_EQ(agg(GenFieldKind::kFieldCount),
            "✨ Count the number of rows in the `Movie` table where the `budget` field is non-null. Pass the "
            "`distinct` argument to instead count the number of distinct values.");
  EXPECT_EQ(agg(GenFieldKind::kSum), "✨ Sum the `budget` field in the `Movie` table.");
  EXPECT_EQ(agg(GenFieldKind::kAvg), "✨ Average the `budget` field in the `Movie` table.");
  EXPECT_EQ(agg(GenFieldKind::kMin), "✨ Minimum of the `budget` field in the `Movie` table.");
  EXPECT_EQ(agg(GenFieldKind::kMax), "✨ Maximum of the `budget` field in the `Movie` table.");
  // A kind outside 16 to 21 gives an empty text, not a failure.
  EXPECT_EQ(agg(GenFieldKind::kQuerySingle), "");

  // The metadata and `__typename` texts are fixed; the names passed in do not appear in them.
  EXPECT_EQ(MetadataField("_metadata", "Movie").Description(),
            "Implicit metadata field that cannot be written. It provides extra information about query results.");
  EXPECT_EQ(TypeNameField("__typename", "Movie").Description(),
            "This is not a generated field, it models the builtin GraphQL field called __typename, which varies per "
            "table.");
}

// Checks how names are composed and that each known suffix selects its own text.
TEST(LabelTest, PerType) {
  // The suffix is the first argument although it ends up last in the name.
  EXPECT_EQ(PerTypeOf(pertype::kFilter, "Movie"), "Movie_Filter");
  EXPECT_EQ(PerTypeOf(pertype::kKeyOutput, "Movie"), "Movie_KeyOutput");
  // The last two rows expect an empty text: KeyOutput, which names no input type, and a suffix
  // that isn't known at all.
  const std::vector<std::pair<std::string_view, std::string>> descriptions = {
      {pertype::kKey,
       "✨ Generated key input type for table 'Movie'. It represents the primary key fields used to uniquely identify "
       "a row in the table."},
      {pertype::kData,
       "✨ Generated data input type for table 'Movie'. It includes all necessary fields for creating or upserting "
       "rows into table."},
      {pertype::kOrder,
       "✨ Generated order input type for table 'Movie'. This input defines the sorting order of rows in query "
       "results based on one or more fields."},
      {pertype::kFilter,
       "✨ Generated filter input type for table 'Movie'. This input allows filtering objects using various "
       "conditions. Use `_or`, `_and`, and `_not` to compose complex filters."},
      {pertype::kHaving,
       "✨ Generated having input type for table 'Movie'. This input allows you to filter groups during aggregate "
       "queries using various conditions. Use `_or`, `_and`, and `_not` to compose complex filters."},
      {pertype::kFirstRow,
       "✨ Generated first-row input type for table 'Movie'. This input selects the first row matching the filter "
       "criteria, ordered according to the specified conditions."},
      {pertype::kListFilter,
       "✨ Generated list filter input type for table 'Movie'. This input applies filtering logic based on the count "
       "or existence of related objects that matches certain criteria."},
      {pertype::kKeyOutput, ""},
      {"Other", ""},
  };
  // "Filter" and "ListFilter" both being in the table shows that suffixes are matched whole and
  // not by their ending.
  for (const auto& [suffix, want] : descriptions) EXPECT_EQ(PerTypeDescription(suffix, "Movie"), want) << suffix;
}

// Divides the eight templates into five that have a list builder and three that have none.
TEST(LabelTest, PerTypeTemplates) {
  // The list builder by label; the parameter does not matter.
  for (const PerTypePtr& t :
       {pertype::Data(), pertype::Order(), pertype::Filter(), pertype::Having(), pertype::ListFilter()}) {
    // Only checks that a builder exists; it is not called here, so a null parameter is enough.
    EXPECT_NE(t->ListBuilder(nullptr), nullptr) << t->Suffix();
  }
  // Key, first-row and key-output types have no list builder, so callers must expect null from
  // these.
  for (const PerTypePtr& t : {pertype::Key(), pertype::FirstRow(), pertype::KeyOutput()}) {
    EXPECT_EQ(t->ListBuilder(nullptr), nullptr) << t->Suffix();
  }
  // The template knows its own suffix, so Of needs just the type name, unlike PerTypeOf.
  EXPECT_EQ(pertype::Having()->Of("Movie"), "Movie_Having");
  EXPECT_EQ(pertype::KeyOutput()->Description("Movie"), "");
  // The pointer is dereferenced, so this compares values: a separately built PerType with the same
  // suffix is equal.
  EXPECT_TRUE(*pertype::Filter() == PerType("Filter"));
  // Without a parameter nothing is filled.
  EXPECT_EQ(pertype::Filter()->FillTemplate(nullptr), nullptr);
}

// Covers the three outcomes: no underscore, a name that must stay whole, and a split at the last
// underscore.
TEST(LabelTest, ParsePerTypeSuffix) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(ParsePerTypeSuffix("Movie"), P("Movie", ""));
  // Together with the next line this shows that the decision depends on the full name, not on the
  // base "Int".
  EXPECT_EQ(ParsePerTypeSuffix("Int_Update"), P("Int_Update", ""));
  EXPECT_EQ(ParsePerTypeSuffix("Int_Filter"), P("Int", "Filter"));
  // The first underscore remains part of the base name.
  EXPECT_EQ(ParsePerTypeSuffix("A_B_C"), P("A_B", "C"));
  // The suffix is not checked against the known ones, so callers have to do that themselves.
  EXPECT_EQ(ParsePerTypeSuffix("Movie_Whatever"), P("Movie", "Whatever"));
  // Repeats the twenty names of the set in ParsePerTypeSuffix. Removing one there fails here, but
  // a name added there goes unnoticed until it is listed here too.
  for (const char* whole :
       {"Any_ListUpdate",       "Boolean_ListUpdate", "Date_Duration",     "Date_ListUpdate",  "Date_Relative",
        "Date_Update",          "Float_ListUpdate",   "Float_Update",      "Int64_ListUpdate", "Int64_Update",
        "Int_ListUpdate",       "Int_Update",         "String_ListUpdate", "String_Pattern",   "Timestamp_Duration",
        "Timestamp_ListUpdate", "Timestamp_Relative", "Timestamp_Update",  "UUID_ListUpdate",  "Vector_Embed"}) {
    EXPECT_EQ(ParsePerTypeSuffix(whole), P(whole, "")) << whole;
  }
  // Only the exact names stay whole.
  EXPECT_EQ(ParsePerTypeSuffix("Int_Expr"), P("Int", "Expr"));
}

// The metric tables are keyed by the texts and numbers of this package, so both sides have to
// change together.
TEST(LabelTest, FieldKindsKeyTheMetricTables) {
  // In enum order, because the loop below compares by position with AllFieldKinds.
  const std::vector<std::string> texts = {"Resolver",
                                          "Enum",
                                          "EnumList",
                                          "Metadata",
                                          "TypeName",
                                          "TableCount",
                                          "FieldCount",
                                          "Sum",
                                          "Avg",
                                          "Min",
                                          "Max",
                                          "Scalar",
                                          "ScalarList",
                                          "Embed",
                                          "EmbedList",
                                          "RelationOneToManyField",
                                          "RelationOneToOneField",
                                          "RelationManyToManyField",
                                          "Ref",
                                          "RefList"};
  // ASSERT stops the test on a size mismatch; otherwise the loop could index past the end of
  // AllFieldKinds.
  ASSERT_EQ(AllFieldKinds().size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    FieldKind kind = AllFieldKinds()[i];
    EXPECT_EQ(Name(kind), texts[i]);
    // "%v" has to give the same text as Name, since GoFormat prints through it.
    EXPECT_EQ(base::Sprintf("%v", kind), texts[i]);
    EXPECT_TRUE(metric::PerFieldKind().contains(Name(kind))) << texts[i];
  }
  // Each text was found in the table above, so an equal size means that the table holds no further
  // key, such as one left from a removed kind.
  EXPECT_EQ(metric::PerFieldKind().size(), texts.size());
  // Only the root kinds 0 to 11 are required. The size is not compared, so this test would accept
  // further keys.
  for (int kind = 0; kind <= 11; ++kind) {
    EXPECT_TRUE(metric::PerLabel().contains(kind)) << Purpose(static_cast<GenFieldKind>(kind));
  }

  // Lists just the six aggregate kinds, with both counts sharing "COUNT".
  const std::map<FieldKind, std::string> functions = {
      {FieldKind::kAvg, "AVG"}, {FieldKind::kSum, "SUM"},          {FieldKind::kMax, "MAX"},
      {FieldKind::kMin, "MIN"}, {FieldKind::kFieldCount, "COUNT"}, {FieldKind::kTableCount, "COUNT"},
  };
  for (FieldKind kind : AllFieldKinds()) {
    // A kind missing from the map is expected to give an empty function, so the fourteen other
    // kinds are checked as well.
    auto it = functions.find(kind);
    EXPECT_EQ(AggregateFunction(kind), it == functions.end() ? "" : it->second) << Name(kind);
  }
}

}  // namespace
}  // namespace tessaro::label
