/*
 * Builds the table that gives each kind of generated field its result type, arguments and argument
 * constraints. All first prepares the shared types and argument lists, then combines them through
 * Def into one entry per kind. Because several kinds share a list, a change to one list reaches
 * each entry built from it. The environment parameter is unnamed and unused, so the table's
 * contents do not depend on it.
 */
#include "core/schema/model/module/genfield/genfield.h"

#include "core/operation/node/value/value.h"
#include "core/schema/model/enum/enum.h"
#include "core/schema/model/scalar/scalar.h"
#include "core/schema/model/template/servervalue/servervalue.h"
#include "core/schema/tree/label/pertype.h"

namespace tessaro::genfield {
namespace {

using fields::Arg;
using fields::Args;
using label::GenFieldKind;
using template_::ListOf;
using template_::NonNull;

// Tags the default's text with its enum kind, so it is held as an enum value and not as a plain
// string.
base::Value Enum(std::string_view kind, std::string text) { return base::Value(base::EnumText{kind, std::move(text)}); }

// Leaving out the last two parameters means a field with no arguments and no constraints. The
// result is shared as const, so holders of the pointer cannot alter the definition through it.
module::GenFieldDefPtr Def(template_::TypePtr type, Args args = {}, std::vector<input::Constraint> constraints = {}) {
  return std::make_shared<const module::GenFieldDef>(
      module::GenFieldDef{std::move(type), std::move(args), std::move(constraints)});
}

}  // namespace

module::GenFieldDefMap All(const engineenv::Env&) {
  const template_::TypePtr self = template_::Self();
  const template_::TypePtr key_output = label::pertype::KeyOutput();
  const template_::TypePtr data = label::pertype::Data();
  const template_::TypePtr filter = label::pertype::Filter();
  const template_::TypePtr order = label::pertype::Order();

  // Three alternative ways to pick one row. The list does not itself make them exclusive; each
  // entry using it adds its own constraint. A nullopt in the third position means the argument has
  // no default.
  const Args single_row({
      {"id",
       template_::ID::Make(template_::Variants::Make({servervalue::ExprServerValue(),
                                                      servervalue::RelativeTimeServerValue(),
                                                      servervalue::RelativeDateServerValue()})),
       std::nullopt, "The unique ID of the object."},
      {"key", label::pertype::Key(), std::nullopt, "The key used to identify the object."},
      {"first", label::pertype::FirstRow(), std::nullopt, "Fetch the first row based on the filters and ordering."},
  });
  // Omitting limit means 100 rows, while omitting offset leaves it unset. The number also appears
  // in the description text, so change both together.
  const Args list({
      {"where", filter, std::nullopt, "Filter condition to narrow down the query results."},
      {"orderBy", ListOf::Make(order), std::nullopt, "Order the query results by specific fields."},
      {"offset", scalar::Int(), std::nullopt, "Number of rows to skip before starting to return the results."},
      {"limit", scalar::Int(), base::Value(int32_t{100}), "Maximum number of rows to return (defaults to 100 rows)."},
      {"distinct", scalar::Boolean(), base::Value(false), "Set to true to return distinct results."},
      {"having", label::pertype::Having(), std::nullopt,
       "Filter condition to apply to the groups of aggregate queries."},
  });
  // Append yields a new list and leaves the const original as it was, which matters because list
  // is used again below. Search therefore also takes where, orderBy, offset, limit, distinct and
  // having, with the same defaults.
  const Args search = list.Append({
      {"query", scalar::String(), std::nullopt, "The search term to use."},
      {"relevanceThreshold", scalar::Float(), base::Value(int32_t{0}),
       "Relevance threshold to use for search results. If a result has a relevance score below this threshold, it "
       "will not be returned."},
      {"queryFormat", enum_::QueryFormatEnum(), Enum(value::kQueryFormatKind, "QUERY"),
       "The query format for the search term."},
  });
  // Written out separately instead of extending list, so it has no offset, orderBy, distinct or
  // having. Its limit of 100 is a separate copy that does not follow changes to the one in list.
  const Args similarity({
      {"compare",
       template_::Fixed::Make(scalar::Vector(), template_::Variants::Make({servervalue::EmbedServerValue()})),
       std::nullopt, "Vector to compare with the stored vectors."},
      {"method", enum_::VectorSimilarityMethodEnum(), Enum(value::kVectorSimilarityMethodKind, "INNER_PRODUCT"),
       "Similarity method to use for vector comparison (defaults to `INNER_PRODUCT`)."},
      {"within", scalar::Float(), std::nullopt, "Threshold for distance comparison."},
      {"where", filter, std::nullopt, "Filter condition to apply when searching for similar vectors."},
      {"limit", scalar::Int(), base::Value(int32_t{100}),
       "Limit the number of similar vectors returned (defaults to 100 rows)."},
  });
  // The aggregates share this argument's name, type and default of false; only the description
  // differs.
  auto distinct = [](const char* description) {
    return Args({{"distinct", scalar::Boolean(), base::Value(false), description}});
  };
  // These strings must match the argument names in single_row, since the constraints refer to
  // arguments by name.
  const std::vector<std::string> id_key_first = {"id", "key", "first"};

  // The list itself is non-null but its element type is not wrapped, giving the shape [Self]!. The
  // key lists below wrap both levels, giving [KeyOutput!]!.
  const template_::TypePtr list_of_self = NonNull::Make(ListOf::Make(self));
  const template_::TypePtr key_outputs = NonNull::Make(ListOf::Make(NonNull::Make(key_output)));
  const template_::TypePtr count = NonNull::Make(scalar::Int());

  module::GenFieldDefMap out;
  // At most one selector: passing none is accepted, passing id together with key is not. The
  // result stays nullable.
  out[GenFieldKind::kQuerySingle] = Def(self, single_row, {input::AtMostOneOf{id_key_first}});
  out[GenFieldKind::kQueryMultiple] = Def(list_of_self, list);
  // Single inserts and upserts promise a key, so their result is non-null, unlike the single
  // update and delete below.
  out[GenFieldKind::kInsertSingle] =
      Def(NonNull::Make(key_output), Args({{"data", NonNull::Make(data), std::nullopt,
                                            "Data object to insert into the table."}}));
  out[GenFieldKind::kInsertMultiple] =
      Def(key_outputs, Args({{"data", NonNull::Make(ListOf::Make(data)), std::nullopt,
                              "List of data objects to insert into the table."}}));
  out[GenFieldKind::kUpsertSingle] =
      Def(NonNull::Make(key_output), Args({{"data", NonNull::Make(data), std::nullopt,
                                            "Data object to insert or update if it already exists."}}));
  out[GenFieldKind::kUpsertMultiple] =
      Def(key_outputs, Args({{"data", NonNull::Make(ListOf::Make(data)), std::nullopt,
                              "List of data objects to insert or update if it already exists."}}));
  // Exactly one selector is required here: id with data passes, data alone fails, and id with key
  // and data fails. The nullable key output leaves room for a result without a key.
  out[GenFieldKind::kUpdateSingle] =
      Def(key_output,
          single_row.Append({{"data", NonNull::Make(data), std::nullopt,
                              "Data object containing fields to be updated."}}),
          {input::ExactlyOneOf{id_key_first}});
  // Bulk updates and deletes return a non-null integer count instead of a list of keys.
  out[GenFieldKind::kUpdateMultiple] =
      Def(count, Args({
                     {"where", filter, std::nullopt, "Filter condition to specify which rows to update."},
                     {"all", scalar::Boolean(), base::Value(false), "Set to true to update all rows."},
                     {"data", NonNull::Make(data), std::nullopt, "Data object containing fields to update."},
                 }));
  out[GenFieldKind::kDeleteSingle] = Def(key_output, single_row, {input::ExactlyOneOf{id_key_first}});
  out[GenFieldKind::kDeleteMultiple] =
      Def(count, Args({
                     {"where", filter, std::nullopt, "Filter condition to specify which rows to delete."},
                     {"all", scalar::Boolean(), base::Value(false), "Set to true to delete all rows."},
                 }));
  out[GenFieldKind::kQueryMultipleBySimilarity] = Def(list_of_self, similarity);
  out[GenFieldKind::kQueryMultipleByFullTextSearch] = Def(list_of_self, search);
  // Relation fields that yield many rows reuse the top-level list arguments, so the default limit
  // of 100 applies to them too.
  out[GenFieldKind::kQueryMultipleOneToMany] = Def(list_of_self, list);
  // Takes no arguments, and the unwrapped type lets the result be null.
  out[GenFieldKind::kQuerySingleOneToOne] = Def(self);
  out[GenFieldKind::kQueryMultipleManyToMany] = Def(list_of_self, list);
  // Names a fixed type instead of one of the shared templates.
  out[GenFieldKind::kMetadataField] = Def(template_::Const::Make("_Metadata"));
  out[GenFieldKind::kTableCount] = Def(count);
  out[GenFieldKind::kFieldCount] = Def(count, distinct("Set to true to count the number of distinct values."));
  // Sum, min and max reuse the Self template, while avg is Float whatever Self stands for. None of
  // them is wrapped in NonNull, so they can be null where the counts cannot.
  out[GenFieldKind::kSum] = Def(self, distinct("Set to true to sum the distinct values."));
  out[GenFieldKind::kAvg] = Def(scalar::Float(), distinct("Set to true to average the distinct values."));
  // No distinct argument for min and max, because dropping duplicates cannot change an extreme: 3,
  // 3 and 5 still give 3 and 5.
  out[GenFieldKind::kMin] = Def(self);
  out[GenFieldKind::kMax] = Def(self);
  out[GenFieldKind::kTypeName] = Def(NonNull::Make(scalar::String()));
  return out;
}

}  // namespace tessaro::genfield
