#pragma once

// The kinds of data-model fields under the names every consumer switches on
// (fieldkind::Scalar, fieldkind::Ref, …), with the groupings the migration,
// the operation compiler and the generated API ask about. The kind itself is
// label::FieldKind, which the scalar layer below the model also reads.

#include "core/schema/tree/label/label.h"

namespace tessaro::fieldkind {

using FieldKind = label::FieldKind;

inline constexpr FieldKind Resolver = FieldKind::kResolver;
inline constexpr FieldKind Enum = FieldKind::kEnum;
inline constexpr FieldKind EnumList = FieldKind::kEnumList;
inline constexpr FieldKind Metadata = FieldKind::kMetadata;
inline constexpr FieldKind TypeName = FieldKind::kTypeName;
inline constexpr FieldKind TableCount = FieldKind::kTableCount;
inline constexpr FieldKind FieldCount = FieldKind::kFieldCount;
inline constexpr FieldKind Sum = FieldKind::kSum;
inline constexpr FieldKind Avg = FieldKind::kAvg;
inline constexpr FieldKind Min = FieldKind::kMin;
inline constexpr FieldKind Max = FieldKind::kMax;
inline constexpr FieldKind Scalar = FieldKind::kScalar;
inline constexpr FieldKind ScalarList = FieldKind::kScalarList;
inline constexpr FieldKind Embed = FieldKind::kEmbed;
inline constexpr FieldKind EmbedList = FieldKind::kEmbedList;
inline constexpr FieldKind RelationOneToManyField = FieldKind::kRelationOneToManyField;
inline constexpr FieldKind RelationOneToOneField = FieldKind::kRelationOneToOneField;
inline constexpr FieldKind RelationManyToManyField = FieldKind::kRelationManyToManyField;
inline constexpr FieldKind Ref = FieldKind::kRef;
inline constexpr FieldKind RefList = FieldKind::kRefList;

// Scalar, ScalarList, Enum, EnumList, Embed, EmbedList: the kinds a table
// stores in a column of its own.
constexpr bool IsColumn(FieldKind k) {
  return k == Scalar || k == ScalarList || k == Enum || k == EnumList || k == Embed || k == EmbedList;
}
// The three generated relations.
constexpr bool IsRelation(FieldKind k) {
  return k == RelationOneToManyField || k == RelationOneToOneField || k == RelationManyToManyField;
}
// The six generated aggregates.
constexpr bool IsAggregate(FieldKind k) {
  return k == TableCount || k == FieldCount || k == Sum || k == Avg || k == Min || k == Max;
}

}  // namespace tessaro::fieldkind
