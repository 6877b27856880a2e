/*
 * Turns labels into the text and metadata of generated fields. Each label type writes its
 * description from its own names and flattens itself into the common GenFieldContext, from which
 * the argument table and the `@qtx_generated` values are then derived. Kinds are looked up in one
 * table and several switches, so a new kind has to be added to each of them that should know it.
 * The rest joins and splits the names of generated input types and gives the data-model field
 * kinds their texts. Calls may come in any order, since the only static data is constant.
 */
#include "core/schema/tree/label/label.h"

#include <array>
#include <set>

#include "lib/base/exit.h"

namespace tessaro::label {

namespace {

// Purposes by kind number.
constexpr std::array<std::string_view, 23> kPurposes = {
    "QUERY_SINGLE",
    "QUERY_MULTIPLE",
    "INSERT_SINGLE",
    "INSERT_MULTIPLE",
    "UPSERT_SINGLE",
    "UPSERT_MULTIPLE",
    "UPDATE_SINGLE",
    "UPDATE_MULTIPLE",
    "DELETE_SINGLE",
    "DELETE_MULTIPLE",
    "QUERY_MULTIPLE_BY_SIMILARITY",
    "QUERY_MULTIPLE_BY_FULL_TEXT_SEARCH",
    "QUERY_MULTIPLE_ONE_TO_MANY",
    "QUERY_SINGLE_ONE_TO_ONE",
    "QUERY_MULTIPLE_MANY_TO_MANY",
    "METADATA_FIELD",
    "QUERY_COUNT",
    "QUERY_COUNT",
    "QUERY_SUM",
    "QUERY_AVG",
    "QUERY_MIN",
    "QUERY_MAX",
    "TYPENAME",
};

}  // namespace

// The kind number is the index into kPurposes, so the entries must stay in enum order. Kinds 16
// and 17 both give "QUERY_COUNT", so a purpose can't be mapped back to one kind.
std::string_view Purpose(GenFieldKind kind) {
  int i = static_cast<int>(kind);
  // The enum is based on int, so a cast can produce any number. This check turns -1 or 23 into an
  // empty view instead of an index outside the array.
  if (i < 0 || i >= static_cast<int>(kPurposes.size())) return {};
  return kPurposes[i];
}

// kTableCount falls to the default although its field is called `_count`: that is the whole name,
// with no field name in front of it.
std::optional<std::string_view> PerFieldSuffix(GenFieldKind kind) {
  switch (kind) {
    case GenFieldKind::kFieldCount:
      return "_count";
    case GenFieldKind::kSum:
      return "_sum";
    case GenFieldKind::kAvg:
      return "_avg";
    case GenFieldKind::kMin:
      return "_min";
    case GenFieldKind::kMax:
      return "_max";
    default:
      return std::nullopt;
  }
}

// Goes through Int, so "%v" of kSum prints "18" and not "QUERY_SUM"; callers who want the text use
// Purpose.
void GoFormat(base::Printer& p, GenFieldKind kind, const base::FormatSpec& spec) {
  p.Int(static_cast<int>(kind), spec, "label.GenFieldKind");
}

// The result refers to a member of this context, so the context must outlive it. For
// `users_via_Membership`, with Table "User" and FromType "Membership", it is "Membership".
const std::string& GenFieldContext::ArgsTable() const {
  return Kind == GenFieldKind::kQueryMultipleManyToMany ? FromType : Table;
}

GenFieldContext::Metadata GenFieldContext::GeneratedMetadata() const {
  std::string_view purpose = Purpose(Kind);
  // Checked before `from` is built, so an unknown kind yields no `from` either, even when FromType
  // is set.
  if (purpose.empty()) return {};
  std::string from = FromType;
  // "Movie" with field "embedding" becomes "Movie.embedding"; without a field it stays "Movie".
  // For `__typename` FromType is empty too, so `from` is empty while the purpose is still
  // "TYPENAME".
  if (!FromField.empty()) from += "." + FromField;
  return {std::move(from), std::string(purpose)};
}

// ---- labels ----

std::string RootField::Description() const {
  // Each text takes its names by position, so the arguments must match the number and order of the
  // `%s` in it.
  switch (Kind) {
    case GenFieldKind::kQuerySingle:
      return base::Sprintf(
          "✨ Look up a single `%s` based on `id`, `key` or `first` and return selected fields (or `null` if not "
          "found).",
          Table);
    case GenFieldKind::kQueryMultiple:
      return base::Sprintf(
          "✨ List `%s` objects in the table and return selected fields, optionally filtered by `where` conditions",
          Table);
    case GenFieldKind::kInsertSingle:
      return base::Sprintf(
          "✨ Insert a single `%s` into the table and return its key. Columns not specified in `data` will receive "
          "defaults (e.g. `null`).",
          Table);
    case GenFieldKind::kInsertMultiple:
      return base::Sprintf(
          "✨ Insert `%s` objects into the table and return their keys. Columns not specified in `data` will receive "
          "defaults (e.g. `null`).",
          Table);
    case GenFieldKind::kUpsertSingle:
      // Table is passed twice because the text names it twice, once for the row and once for the
      // returned key.
      return base::Sprintf(
          "✨ Insert or update a single `%s` into the table, based on the primary key. Returns the key of the newly "
          "inserted or existing updated `%s`.",
          Table, Table);
    case GenFieldKind::kUpsertMultiple:
      return base::Sprintf(
          "✨ Insert or update `%s` objects into the table, based on the primary key. Returns the key of the newly "
          "inserted or existing updated `%s`.",
          Table, Table);
    case GenFieldKind::kUpdateSingle:
      return base::Sprintf(
          "✨ Update a single `%s` based on `id`, `key` or `first`, setting columns specified in `data`. Returns the "
          "key of the updated `%s` or `null` if not found.",
          Table, Table);
    case GenFieldKind::kUpdateMultiple:
      return base::Sprintf(
          "✨ Update `%s` objects matching `where` conditions (or `all`, if true) according to `data`. Returns the "
          "number of rows updated.",
          Table);
    case GenFieldKind::kDeleteSingle:
      return base::Sprintf(
          "✨ Delete a single `%s` based on `id`, `key` or `first` and return its key (or `null` if not found).", Table);
    case GenFieldKind::kDeleteMultiple:
      return base::Sprintf(
          "✨ Delete `%s` objects matching `where` conditions (or `all`, if true). Returns the number of rows "
          "deleted.",
          Table);
    // The one root text that also names FromField, here the vector field being compared.
    case GenFieldKind::kQueryMultipleBySimilarity:
      return base::Sprintf(
          "✨ List `%s` objects and return selected fields, ordered by vector similarity between the `%s` field and "
          "`compare_embed`.\n(Alternatively, `compare` can be used if the input is a raw Vector.)",
          Table, FromField);
    case GenFieldKind::kQueryMultipleByFullTextSearch:
      return base::Sprintf(
          "✨ Search for `%s` objects where fields with the @searchable directive contain a query string. Return "
          "selected fields, ordered by relevance of the query.)",
          Table);
    default:
      return "";
  }
}

// The initialiser is positional and four of the five members are strings, so two swapped names
// would still compile. Keep the order in which GenFieldContext declares them.
label::GenFieldContext RootField::GenFieldContext() const { return {Kind, Name, Table, FromType, FromField}; }

// The template has no general body for Description. The two relation kinds each get their own
// specialisation, and using RefRelationField with another kind would need one as well, declared in
// the header before use.
template <>
std::string QueryOneToManyField::Description() const {
  // Table fills the first two places and Ref the third: for `reviews_on_movie` that is "Review",
  // "Review", "movie".
  return base::Sprintf("✨ List `%s` objects in a one-to-many relationship (where `%s`.`%s` is this object).", Table,
                       Table, Ref);
}

template <>
std::string QueryOneToOneField::Description() const {
  return base::Sprintf("✨ List `%s` objects in a one-to-one relationship (where `%s`.`%s` is this object).", Table,
                       Table, Ref);
}

std::string QueryManyToManyField::Description() const {
  // The join table is named twice before its two references. With "Membership" between "group" and
  // "user", the text says that its `group` is this object and its `user` is that one.
  return base::Sprintf(
      "✨ List `%s` objects using `%s` as the join table (a `%s` object exists where its `%s` is this and its `%s` "
      "is that).",
      Table, ViaTable, ViaTable, FromRef, ToRef);
}

// The join table goes into FromType, which is what makes ArgsTable and the metadata point at it.
// FromRef and ToRef are not carried over; they appear only in the description.
label::GenFieldContext QueryManyToManyField::GenFieldContext() const {
  return {GenFieldKind::kQueryMultipleManyToMany, Name, Table, ViaTable, ""};
}

// The row count ignores FromField, while the five per-field aggregates all print it.
std::string AggregateField::Description() const {
  switch (Kind) {
    case GenFieldKind::kTableCount:
      return base::Sprintf("✨ Count the number of rows in the `%s` table.", Table);
    case GenFieldKind::kFieldCount:
      return base::Sprintf(
          "✨ Count the number of rows in the `%s` table where the `%s` field is non-null. Pass the `distinct` "
          "argument to instead count the number of distinct values.",
          Table, FromField);
    // From here on the field comes before the table, the reverse of the count text above. Both are
    // strings, so the compiler would not notice a swap.
    case GenFieldKind::kSum:
      return base::Sprintf("✨ Sum the `%s` field in the `%s` table.", FromField, Table);
    case GenFieldKind::kAvg:
      return base::Sprintf("✨ Average the `%s` field in the `%s` table.", FromField, Table);
    case GenFieldKind::kMin:
      return base::Sprintf("✨ Minimum of the `%s` field in the `%s` table.", FromField, Table);
    case GenFieldKind::kMax:
      return base::Sprintf("✨ Maximum of the `%s` field in the `%s` table.", FromField, Table);
    default:
      return "";
  }
}

// Table serves as both the table read and the origin. Only FromField tells the metadata apart:
// "Movie.budget" for a sum, "Movie" for a row count.
label::GenFieldContext AggregateField::GenFieldContext() const { return {Kind, Name, Table, Table, FromField}; }

std::string MetadataField::Description() const {
  return "Implicit metadata field that cannot be written. It provides extra information about query results.";
}

// FromField is left empty, so the metadata's `from` is the bare table name.
label::GenFieldContext MetadataField::GenFieldContext() const {
  return {GenFieldKind::kMetadataField, Name, Table, Table, ""};
}

std::string TypeNameField::Description() const {
  return "This is not a generated field, it models the builtin GraphQL field called __typename, which varies per "
         "table.";
}

// Type takes the Table slot, so ArgsTable still returns it, while the empty FromType leaves the
// metadata without a `from`.
label::GenFieldContext TypeNameField::GenFieldContext() const { return {GenFieldKind::kTypeName, Name, Type, "", ""}; }

// ---- generated input types ----

std::string PerTypeOf(std::string_view suffix, std::string_view type_name) {
  // The parameters come in the opposite order to the output: suffix "Filter" and type "Movie" give
  // "Movie_Filter". Both are string views, so swapped arguments compile.
  return base::Sprintf("%s_%s", type_name, suffix);
}

// The suffix is compared as a whole, so "ListFilter" does not match the "Filter" branch and the
// order of the branches does not matter.
std::string PerTypeDescription(std::string_view suffix, std::string_view table_name) {
  if (suffix == pertype::kKey) {
    return base::Sprintf(
        "✨ Generated key input type for table '%s'. It represents the primary key fields used to uniquely identify "
        "a row in the table.",
        table_name);
  }
  if (suffix == pertype::kData) {
    return base::Sprintf(
        "✨ Generated data input type for table '%s'. It includes all necessary fields for creating or upserting "
        "rows into table.",
        table_name);
  }
  if (suffix == pertype::kOrder) {
    return base::Sprintf(
        "✨ Generated order input type for table '%s'. This input defines the sorting order of rows in query results "
        "based on one or more fields.",
        table_name);
  }
  if (suffix == pertype::kFilter) {
    return base::Sprintf(
        "✨ Generated filter input type for table '%s'. This input allows filtering objects using various "
        "conditions. Use `_or`, `_and`, and `_not` to compose complex filters.",
        table_name);
  }
  if (suffix == pertype::kHaving) {
    return base::Sprintf(
        "✨ Generated having input type for table '%s'. This input allows you to filter groups during aggregate "
        "queries using various conditions. Use `_or`, `_and`, and `_not` to compose complex filters.",
        table_name);
  }
  if (suffix == pertype::kFirstRow) {
    return base::Sprintf(
        "✨ Generated first-row input type for table '%s'. This input selects the first row matching the filter "
        "criteria, ordered according to the specified conditions.",
        table_name);
  }
  if (suffix == pertype::kListFilter) {
    return base::Sprintf(
        "✨ Generated list filter input type for table '%s'. This input applies filtering logic based on the count "
        "or existence of related objects that matches certain criteria.",
        table_name);
  }
  return "";
}

// Both parts are returned as owned strings, so they stay valid after the caller's buffer is gone.
// The set is built on the first call and never freed; its views point at string literals, which
// live as long as the program.
std::pair<std::string, std::string> ParsePerTypeSuffix(std::string_view type_name) {
  // The prelude's inputs whose names hold "_" without being generated per
  // type.
  static const auto* never_split = new std::set<std::string_view>{
      "Any_ListUpdate",       "Boolean_ListUpdate", "Date_Duration",     "Date_ListUpdate",  "Date_Relative",
      "Date_Update",          "Float_ListUpdate",   "Float_Update",      "Int64_ListUpdate", "Int64_Update",
      "Int_ListUpdate",       "Int_Update",         "String_ListUpdate", "String_Pattern",   "Timestamp_Duration",
      "Timestamp_ListUpdate", "Timestamp_Relative", "Timestamp_Update",  "UUID_ListUpdate",  "Vector_Embed",
  };
  // Searching from the end keeps underscores inside the base name: "A_B_C" splits into "A_B" and
  // "C".
  size_t at = type_name.rfind('_');
  // The set matches exact names only, so "Int_Update" stays whole while "Int_Filter" still splits
  // into "Int" and "Filter".
  if (at == std::string_view::npos || never_split->contains(type_name)) return {std::string(type_name), ""};
  // For a name ending in "_", at + 1 equals the length, which substr accepts, giving an empty
  // suffix. An empty suffix therefore does not prove that the name came back whole.
  return {std::string(type_name.substr(0, at)), std::string(type_name.substr(at + 1))};
}

// ---- kinds of data-model fields ----

const std::vector<FieldKind>& AllFieldKinds() {
  // Written out by hand, so a new FieldKind must be added here too, at its place in the enum. The
  // vector is created once and never destroyed, which keeps the returned reference valid for the
  // rest of the program.
  static const auto* all = new std::vector<FieldKind>{
      FieldKind::kResolver,
      FieldKind::kEnum,
      FieldKind::kEnumList,
      FieldKind::kMetadata,
      FieldKind::kTypeName,
      FieldKind::kTableCount,
      FieldKind::kFieldCount,
      FieldKind::kSum,
      FieldKind::kAvg,
      FieldKind::kMin,
      FieldKind::kMax,
      FieldKind::kScalar,
      FieldKind::kScalarList,
      FieldKind::kEmbed,
      FieldKind::kEmbedList,
      FieldKind::kRelationOneToManyField,
      FieldKind::kRelationOneToOneField,
      FieldKind::kRelationManyToManyField,
      FieldKind::kRef,
      FieldKind::kRefList,
  };
  return *all;
}

// The switch has no default, so a compiler that checks enum switches can point out a kind without
// a text.
std::string_view Name(FieldKind kind) {
  switch (kind) {
    case FieldKind::kResolver:
      return "Resolver";
    case FieldKind::kEnum:
      return "Enum";
    case FieldKind::kEnumList:
      return "EnumList";
    case FieldKind::kMetadata:
      return "Metadata";
    case FieldKind::kTypeName:
      return "TypeName";
    case FieldKind::kTableCount:
      return "TableCount";
    case FieldKind::kFieldCount:
      return "FieldCount";
    case FieldKind::kSum:
      return "Sum";
    case FieldKind::kAvg:
      return "Avg";
    case FieldKind::kMin:
      return "Min";
    case FieldKind::kMax:
      return "Max";
    case FieldKind::kScalar:
      return "Scalar";
    case FieldKind::kScalarList:
      return "ScalarList";
    case FieldKind::kEmbed:
      return "Embed";
    case FieldKind::kEmbedList:
      return "EmbedList";
    case FieldKind::kRelationOneToManyField:
      return "RelationOneToManyField";
    case FieldKind::kRelationOneToOneField:
      return "RelationOneToOneField";
    case FieldKind::kRelationManyToManyField:
      return "RelationManyToManyField";
    case FieldKind::kRef:
      return "Ref";
    case FieldKind::kRefList:
      return "RefList";
  }
  // Reached only by a number that is none of the enumerators, for instance from a bad cast. There
  // is no value to return past this point.
  base::BrokenInvariant("unknown field kind %d", static_cast<int>(kind));
}

// A kind that isn't an aggregate gives an empty view, so callers may pass any kind and test the
// result, whereas Name treats an unknown one as a broken invariant.
std::string_view AggregateFunction(FieldKind kind) {
  switch (kind) {
    case FieldKind::kAvg:
      return "AVG";
    case FieldKind::kSum:
      return "SUM";
    case FieldKind::kMax:
      return "MAX";
    case FieldKind::kMin:
      return "MIN";
    case FieldKind::kFieldCount:
    case FieldKind::kTableCount:
      return "COUNT";
    default:
      return "";
  }
}

// Prints the name, unlike the GenFieldKind overload, which prints the number. An unknown kind ends
// in Name's invariant failure.
void GoFormat(base::Printer& p, FieldKind kind, const base::FormatSpec& spec) {
  p.String(Name(kind), spec, "label.FieldKind");
}

}  // namespace tessaro::label
