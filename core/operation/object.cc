// The fields of one object: columns, relations, embedded objects, search
// metadata, aggregates and __typename.

#include "core/operation/object.h"

#include <utility>

#include "core/operation/node/node.h"
#include "core/schema/model/fields/fields.h"
#include "core/schema/model/model.h"
#include "core/schema/model/scalar/scalar.h"
#include "core/schema/tree/label/label.h"

namespace tessaro::operation {

// The shared pointer is copied into select_ instead of moved, because sels_ is initialized after
// it from the same parameter. `select` must not be null: its SelectionSet is read here.
ObjectResolver::ObjectResolver(LoadContext& lc, const model::Object& object, std::shared_ptr<node::Select> select,
                               TreeContext tree_context)
    : lc_(lc),
      object_(object),
      select_(select),
      sels_(select->SelectionSet),
      treeContext_(std::move(tree_context)) {}

// Leaves select_ null, so a level made this way fills its selection set but collects no columns in
// Visit and sets no grouping in aggregate.
ObjectResolver::ObjectResolver(LoadContext& lc, const model::Object& object, std::shared_ptr<gql::SelectionSet> sels,
                               TreeContext tree_context)
    : lc_(lc), object_(object), sels_(std::move(sels)), treeContext_(std::move(tree_context)) {}

traverse::TraverserPtr ObjectResolver::Visit(const ev::Reporter& r, const graphql::Field& field, bool redact) {
  const model::Field* f = object_.FindField(field.name);
  if (f == nullptr) {
    r({ev::Message("unrecognized object field %s.%s", object_.Name(), field.name)});
    return nullptr;
  }
  // A field with a resolver leaves before the metric count and the kind switch. `next` only
  // validates what is selected below it, so the leaf type is Any.
  if (f->HasResolver()) {
    auto [args, _] = lc_.argumentMap(field);
    auto [node, next] = lc_.resolverAndTraverser(r, *f, std::move(args));
    lc_.addField(r, sels_, field, node, scalar::Any(), redact);
    return next;
  }
  lc_.Inc(*f->MetricLabels(r));

  using FK = label::FieldKind;
  const FK kind = f->FieldKind();
  // Without a model object for the field's type there is nothing to resolve the sub-selection
  // against, so no traverser is returned.
  auto child = [&](const model::Object* next, std::shared_ptr<node::Select> sel, TreeContext tc) -> traverse::TraverserPtr {
    if (next == nullptr) return nullptr;
    return std::make_shared<ObjectResolver>(lc_, *next, std::move(sel), std::move(tc));
  };
  const model::Object* next = lc_.Model().FindObject(f->TypeName());
  switch (kind) {
    case FK::kScalar:
    case FK::kScalarList:
    case FK::kEnum:
    case FK::kEnumList: {
      erm::ColumnPtr col = f->Column();
      lc_.addField(r, sels_, field, col, f->ColumnDataType(), redact);
      // The column is recorded twice: as the source of the selected field and, when this level
      // belongs to a Select, in the list of columns that Select reads.
      if (select_ != nullptr && col != nullptr) select_->Columns.push_back(f->Column());
      return nullptr;
    }
    case FK::kRef: {
      std::shared_ptr<node::Select> sel = f->NewRelSelect(nullptr);
      lc_.addField(r, sels_, field, sel, nullptr, redact);
      TreeContext tc = treeContext_;
      // A reference leads to at most one row, so the copied context is marked singular and
      // aggregate refuses aggregate fields below it. The copy keeps this level's own context
      // unchanged for its remaining fields.
      tc.IsSingularLookup = true;
      return child(next, sel, std::move(tc));
    }
    case FK::kRefList:
    case FK::kRelationOneToManyField:
    case FK::kRelationOneToOneField:
    case FK::kRelationManyToManyField: {
      std::optional<fields::Static> args;
      // Arguments are parsed only for a generated field when the loader has an input module;
      // otherwise the reads below go to the empty Static. A failed parse has already been
      // reported, so the field is dropped without being added.
      if (f->GenFieldLabel() != nullptr && lc_.loader().InputModule() != nullptr) {
        args = lc_.parseGenerated(r, field, *f, bindings::Input().WithVars(lc_.result().VariableDefinitions));
        if (!args) return nullptr;
      }
      fields::Static empty;
      const fields::Static& a = args ? *args : empty;
      std::shared_ptr<node::Select> sel = f->NewRelSelect(a.Filter(r, "where"));
      sel->Offset = a.Value(r, "offset");
      sel->Limit = a.Value(r, "limit");
      sel->OrderBy = a.Orders(r, "orderBy");
      if (kind == FK::kRelationManyToManyField && sel->OrderBy.has_value() && !sel->OrderBy->empty()) {
        // The argument takes the join table's ordering input, but the rows
        // listed are the target's: neither engine can reach a join-table
        // field (or its aggregates) from them.
        const label::GenFieldContext gc = f->GenFieldLabel()->GenFieldContext();
        r({ev::Message("%s cannot be ordered: its orderBy names fields of the join table %s, which the listed %s rows "
                       "do not have",
                       field.name, gc.FromType, gc.Table)});
        return nullptr;
      }
      lc_.addField(r, sels_, field, sel, nullptr, redact);
      TreeContext tc = treeContext_;
      // Assigned both ways on purpose: a list below a singular level becomes plural again and may
      // select aggregates, while a one-to-one relation stays singular.
      tc.IsSingularLookup = kind == FK::kRelationOneToOneField;
      return child(next, sel, std::move(tc));
    }
    case FK::kEmbed:
    case FK::kEmbedList: {
      std::shared_ptr<node::Embed> embed = f->NewEmbed();
      lc_.addField(r, sels_, field, embed, nullptr, redact);
      if (next == nullptr) return nullptr;
      // The nested resolver writes into the embed's own selection set and has no Select, so
      // columns inside the embedded object are not added to the enclosing Columns.
      return std::make_shared<ObjectResolver>(lc_, *next, embed->SelectionSet, treeContext_);
    }
    case FK::kMetadata: {
      auto meta = std::make_shared<node::Metadata>();
      meta->SelectionSet->TypeName = "_Metadata";
      meta->SelectionSet->Mode = gql::ModeSingle;
      lc_.addField(r, sels_, field, meta, nullptr, redact);
      // The collector shares the selection set already attached to `meta`, so fields added during
      // the later walk still reach the node. The tree context tells the resolver which search, if
      // any, the metadata comes from.
      return std::make_shared<MetadataResolver>(lc_, std::make_shared<SelectionSetCollector>(meta->SelectionSet),
                                                treeContext_);
    }
    case FK::kTypeName: {
      auto tn = std::make_shared<node::TypeName>();
      // The response key respects an alias: `t: __typename` is answered under `t`.
      tn->Name = field.ResponseKey();
      if (f->GenFieldLabel() != nullptr) tn->Type = f->GenFieldLabel()->GenFieldContext().Table;
      lc_.addField(r, sels_, field, tn, scalar::String(), redact);
      return nullptr;
    }
    case FK::kTableCount:
    case FK::kFieldCount:
    case FK::kSum:
    case FK::kAvg:
    case FK::kMin:
    case FK::kMax:
      return aggregate(r, field, *f, redact);
    default:
      r({ev::Message("unexpected fieldKind %s", kind)});
      return nullptr;
  }
}

// Builds the aggregate node and switches the enclosing Select to grouping. The result is null on
// success too, since an aggregate has no fields below it.
traverse::TraverserPtr ObjectResolver::aggregate(const ev::Reporter& r, const graphql::Field& field,
                                                 const model::Field& f, bool redact) {
  if (treeContext_.IsSingularLookup) {
    r({ev::Message("selection set has aggregate fields, but subquery will always return at most 1 row")});
    return nullptr;
  }
  auto agg = std::make_shared<node::Aggregate>();
  agg->Name = field.ResponseKey();
  agg->Function = std::string(label::AggregateFunction(f.FieldKind()));
  // A table count has no operand column and takes no `distinct`, so both steps are skipped for it.
  if (f.FieldKind() != label::FieldKind::kTableCount) {
    if (const model::Field* of = f.OfField()) agg->Of = of->Column();
    if (f.GenFieldLabel() != nullptr && lc_.loader().InputModule() != nullptr) {
      std::optional<fields::Static> args =
          lc_.parseGenerated(r, field, f, bindings::Input().WithVars(lc_.result().VariableDefinitions));
      // Returning here, before the grouping below, leaves the Select untouched when the arguments
      // are refused.
      if (!args) return nullptr;
      agg->Distinct = args->Bool(r, "distinct");
    }
  }
  if (select_ != nullptr) {
    select_->ShouldGroupBy = true;
    // Only the ordering the compiler supplied is dropped; it ranks single rows, which grouping
    // merges. An orderBy written in the operation stays.
    if (treeContext_.HasDefaultOrderBy) select_->OrderBy.reset();
  }
  value::DataTypePtr leaf;
  // The leaf type comes from the aggregate's declared result type and stays null when that is not
  // a column scalar.
  auto it = scalar::ColumnScalars().find(f.TypeName());
  if (it != scalar::ColumnScalars().end()) leaf = it->second;
  lc_.addField(r, sels_, field, agg, leaf, redact);
  return nullptr;
}

}  // namespace tessaro::operation
