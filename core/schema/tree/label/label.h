#pragma once

// The vocabulary of the generated API: what each generated field is for (its
// label), the suffixes of generated input types, and the kinds of data-model
// fields.
//
// A label is attached by the data model to every field nobody wrote (root
// queries and mutations per table, relation fields, aggregates, `_metadata`,
// `__typename`); the generated API later expands it into the field's type,
// arguments, description and `@qtx_generated(from:, purpose:)`.
//
// The package is a leaf: the scalar layer below the schema tree reads it
// (aggregate kinds, per-type suffixes), so it includes nothing of the tree.
// It holds no state besides one constant set.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/format.h"

namespace tessaro::label {

// What a generated field is for. The numbers are stable: 0 to 11 key the
// root metric table, and the field ordering ranks generated fields by them.
enum class GenFieldKind : int {
  kQuerySingle = 0,
  kQueryMultiple = 1,
  kInsertSingle = 2,
  kInsertMultiple = 3,
  kUpsertSingle = 4,
  kUpsertMultiple = 5,
  kUpdateSingle = 6,
  kUpdateMultiple = 7,
  kDeleteSingle = 8,
  kDeleteMultiple = 9,
  kQueryMultipleBySimilarity = 10,
  kQueryMultipleByFullTextSearch = 11,
  kQueryMultipleOneToMany = 12,
  kQuerySingleOneToOne = 13,
  kQueryMultipleManyToMany = 14,
  kMetadataField = 15,
  // `_count` of a table's rows.
  kTableCount = 16,
  // Per-field aggregates: `<field>_count`, `_sum`, `_avg`, `_min`, `_max`.
  kFieldCount = 17,
  kSum = 18,
  kAvg = 19,
  kMin = 20,
  kMax = 21,
  kTypeName = 22,
};

// The `purpose` of `@qtx_generated` ("QUERY_SINGLE", …); empty for a number
// outside 0 to 22.
std::string_view Purpose(GenFieldKind kind);
// The field-name suffix of a per-field aggregate (17 to 21); none otherwise.
std::optional<std::string_view> PerFieldSuffix(GenFieldKind kind);
// Prints the number.
void GoFormat(base::Printer& p, GenFieldKind kind, const base::FormatSpec& spec);

// The common form of every label.
struct GenFieldContext {
  GenFieldKind Kind = GenFieldKind::kQuerySingle;
  // The generated field's name.
  std::string Name;
  // The object type the field reads (for `__typename`, the type itself).
  std::string Table;
  // The object type the field comes from (for many-to-many, the join table).
  std::string FromType;
  // The reference field (12, 13), the aggregated field (17 to 21) or, for
  // similarity (10), the vector field's column; empty for none.
  std::string FromField;

  // The type whose input types the field's arguments use: FromType for
  // many-to-many, else Table.
  const std::string& ArgsTable() const;

  struct Metadata {
    std::string From;
    std::string Purpose;
    friend bool operator==(const Metadata&, const Metadata&) = default;
  };
  // `from` and `purpose` of `@qtx_generated`: FromType (with "." and
  // FromField when that is set) and the kind's purpose; both empty when the
  // kind has no purpose.
  Metadata GeneratedMetadata() const;

  friend bool operator==(const GenFieldContext&, const GenFieldContext&) = default;
};

// A label: what one generated field is for.
class GeneratedField {
 public:
  virtual ~GeneratedField() = default;
  // The field's description.
  virtual std::string Description() const = 0;
  virtual label::GenFieldContext GenFieldContext() const = 0;
};

using GeneratedFieldPtr = std::shared_ptr<const GeneratedField>;

// A root query or mutation of a table (kinds 0 to 11), which is its own
// context.
struct RootField final : GeneratedField {
  GenFieldKind Kind = GenFieldKind::kQuerySingle;
  std::string Name;
  std::string Table;
  std::string FromType;
  std::string FromField;

  RootField() = default;
  RootField(GenFieldKind kind, std::string name, std::string table, std::string from_type, std::string from_field)
      : Kind(kind),
        Name(std::move(name)),
        Table(std::move(table)),
        FromType(std::move(from_type)),
        FromField(std::move(from_field)) {}

  // Empty for kinds 12 and above.
  std::string Description() const override;
  label::GenFieldContext GenFieldContext() const override;
};

// The rows of Table whose reference field Ref points at this object: many
// (kind 12) or, when Ref's foreign key is a key or unique, one (kind 13).
template <GenFieldKind K>
struct RefRelationField final : GeneratedField {
  std::string Name;
  std::string Ref;
  std::string Table;

  RefRelationField(std::string name, std::string ref, std::string table)
      : Name(std::move(name)), Ref(std::move(ref)), Table(std::move(table)) {}
  std::string Description() const override;
  label::GenFieldContext GenFieldContext() const override { return {K, Name, Table, Table, Ref}; }
};

using QueryOneToManyField = RefRelationField<GenFieldKind::kQueryMultipleOneToMany>;
using QueryOneToOneField = RefRelationField<GenFieldKind::kQuerySingleOneToOne>;
template <>
std::string QueryOneToManyField::Description() const;
template <>
std::string QueryOneToOneField::Description() const;

// The rows of Table reached through the join table ViaTable, whose FromRef
// points at this object and whose ToRef points at Table (14).
struct QueryManyToManyField final : GeneratedField {
  std::string Name;
  std::string FromRef;
  std::string ViaTable;
  std::string ToRef;
  std::string Table;

  QueryManyToManyField(std::string name, std::string from_ref, std::string via_table, std::string to_ref,
                       std::string table)
      : Name(std::move(name)),
        FromRef(std::move(from_ref)),
        ViaTable(std::move(via_table)),
        ToRef(std::move(to_ref)),
        Table(std::move(table)) {}
  std::string Description() const override;
  label::GenFieldContext GenFieldContext() const override;
};

// A row count (16) or a per-field aggregate of FromField (17 to 21).
struct AggregateField final : GeneratedField {
  std::string Name;
  std::string Table;
  GenFieldKind Kind;
  std::string FromField;

  AggregateField(std::string name, std::string table, GenFieldKind kind, std::string from_field)
      : Name(std::move(name)), Table(std::move(table)), Kind(kind), FromField(std::move(from_field)) {}
  // Empty for kinds outside 16 to 21.
  std::string Description() const override;
  label::GenFieldContext GenFieldContext() const override;
};

// `_metadata` (15).
struct MetadataField final : GeneratedField {
  std::string Name;
  std::string Table;

  MetadataField(std::string name, std::string table) : Name(std::move(name)), Table(std::move(table)) {}
  std::string Description() const override;
  label::GenFieldContext GenFieldContext() const override;
};

// `__typename` of the object type Type (22).
struct TypeNameField final : GeneratedField {
  std::string Name;
  std::string Type;

  TypeNameField(std::string name, std::string type) : Name(std::move(name)), Type(std::move(type)) {}
  std::string Description() const override;
  label::GenFieldContext GenFieldContext() const override;
};

// ---- generated input types ----

// The suffix of a generated input type ("Filter" in `Movie_Filter`).
namespace pertype {
inline constexpr std::string_view kKey = "Key";
inline constexpr std::string_view kData = "Data";
inline constexpr std::string_view kFilter = "Filter";
inline constexpr std::string_view kListFilter = "ListFilter";
inline constexpr std::string_view kHaving = "Having";
inline constexpr std::string_view kOrder = "Order";
inline constexpr std::string_view kFirstRow = "FirstRow";
// Names a generated output scalar, not an input.
inline constexpr std::string_view kKeyOutput = "KeyOutput";
}  // namespace pertype

// "%s_%s": the type name, "_", the suffix.
std::string PerTypeOf(std::string_view suffix, std::string_view type_name);
// The description of the generated input type with `suffix` for
// `table_name` (user enums pass their own name); empty for KeyOutput and
// unknown suffixes.
std::string PerTypeDescription(std::string_view suffix, std::string_view table_name);

// Splits a type name at its last "_" into base name and suffix. A name
// without "_", and the prelude's own inputs whose names hold "_"
// (`Int_Update`, `String_Pattern`, …), come back whole with an empty suffix.
// The suffix need not be a known one.
std::pair<std::string, std::string> ParsePerTypeSuffix(std::string_view type_name);

// ---- kinds of data-model fields ----

enum class FieldKind {
  kResolver,
  kEnum,
  kEnumList,
  kMetadata,
  kTypeName,
  kTableCount,
  kFieldCount,
  kSum,
  kAvg,
  kMin,
  kMax,
  kScalar,
  kScalarList,
  kEmbed,
  kEmbedList,
  kRelationOneToManyField,
  kRelationOneToOneField,
  kRelationManyToManyField,
  kRef,
  kRefList,
};

// The twenty kinds in declaration order.
const std::vector<FieldKind>& AllFieldKinds();
// "Resolver", "Enum", …, "RefList".
std::string_view Name(FieldKind kind);
// The SQL aggregate function of an aggregate kind ("AVG", "SUM", "MAX",
// "MIN", "COUNT" for both counts); empty for the others.
std::string_view AggregateFunction(FieldKind kind);
// Prints the text.
void GoFormat(base::Printer& p, FieldKind kind, const base::FormatSpec& spec);

}  // namespace tessaro::label
