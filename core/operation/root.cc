// Root fields: each generated query or mutation field becomes the node of one
// read, write or search over its table.

#include <utility>

#include "absl/strings/numbers.h"
#include "absl/strings/str_join.h"
#include "core/operation/node/node.h"
#include "core/operation/node/operator/operator.h"
#include "core/operation/node/search/search.h"
#include "core/operation/node/value/zerovalue/zerovalue.h"
#include "core/operation/node/variable/coalesce/coalesce.h"
#include "core/engineapi/metrics/metric/metric.h"
#include "core/engineapi/request/cancel.h"
#include "core/operation/check/check.h"
#include "core/operation/object.h"
#include "core/operation/operation.h"
#include "core/schema/model/enum/enum.h"
#include "core/schema/model/fields/fields.h"
#include "core/schema/model/model.h"
#include "core/schema/model/module/module.h"
#include "core/schema/model/scalar/scalar.h"
#include "core/schema/model/search.h"
#include "core/schema/tree/label/label.h"
#include "lib/base/number.h"

namespace tessaro::operation {

namespace {

// A caller that left ends a long list early (`stop`); the compile that
// asked is then dropped.
template_::Raw rawOf(const graphql::Value& v, const std::map<std::string, VarNode, std::less<>>& vars,
                     request::StopEvery& stop) {
  // Converts a literal by its kind and recurses into lists and objects, with the same `vars` and
  // `stop` at every depth.
  switch (v.kind) {
    case graphql::ValueKind::kVariable: {
      auto it = vars.find(v.raw);
      // An unbound variable and one whose node is no value both become the empty Raw, which is
      // also what a null literal gives.
      if (it == vars.end()) return template_::Raw();
      if (auto val = std::dynamic_pointer_cast<const value::Value>(it->second)) return template_::Raw(val);
      return template_::Raw();
    }
    case graphql::ValueKind::kInt:
    case graphql::ValueKind::kFloat: {
      int64_t n = 0;
      // An integer that fits 64 bits stays exact. 9223372036854775808 is one too large, so
      // SimpleAtoi fails and the literal continues on the path for decimals.
      if (v.kind == graphql::ValueKind::kInt && absl::SimpleAtoi(v.raw, &n)) return template_::Raw(n);
      // GraphQL's numbers are JSON's: one that no double holds keeps its
      // text, so that no coercion sees a rounded value.
      if (!base::ParseDecimal(v.raw)) return template_::Raw(v.raw);
      base::Value number = base::NumberValue(v.raw);
      if (number.is_number()) return template_::Raw(number.number());
      return template_::Raw(number.float_value());
    }
    case graphql::ValueKind::kString:
    case graphql::ValueKind::kBlockString:
    // Enum values travel as their plain name, so from here on they look the same as strings.
    case graphql::ValueKind::kEnum:
      return template_::Raw(v.raw);
    case graphql::ValueKind::kBoolean:
      return template_::Raw(v.raw == "true");
    case graphql::ValueKind::kNull:
      return template_::Raw();
    case graphql::ValueKind::kList: {
      template_::Raw::List list;
      list.reserve(v.children.size());
      for (const auto& c : v.children) {
        if (stop.Stopped()) break;
        list.push_back(rawOf(*c.value, vars, stop));
      }
      return template_::Raw(std::move(list));
    }
    case graphql::ValueKind::kObject: {
      template_::Raw::Map m;
      // Assignment by name means that the last of several equal names wins. Objects do not poll
      // `stop` themselves; the lists inside them do.
      for (const auto& c : v.children) m[c.name] = rawOf(*c.value, vars, stop);
      return template_::Raw(std::move(m));
    }
  }
  return template_::Raw();
}

// A Field condition over `col` of the comparison `kind` with `val`.
filter::FilterPtr cmpOn(gql::FieldSourcePtr col, std::string_view kind, value::ValuePtr val) {
  return filter::Field::Make(std::move(col), std::make_shared<const filter::Cmp>(std::string(kind), std::move(val)));
}

// `where` joined with `bound`: appended to an And, else both in a new And.
filter::FilterPtr joinWhere(const filter::FilterPtr& where, filter::FilterPtr bound) {
  if (where == nullptr) return bound;
  if (const auto* a = dynamic_cast<const filter::And*>(where.get())) {
    // The existing And is shared and const, so its filters are copied. And(a, b) with c becomes
    // the flat And(a, b, c), while Or(a, b) with c becomes And(Or(a, b), c), which keeps the Or
    // grouped.
    std::vector<filter::FilterPtr> all = a->Filters;
    all.push_back(std::move(bound));
    return std::make_shared<const filter::And>(std::move(all));
  }
  return std::make_shared<const filter::And>(std::vector<filter::FilterPtr>{where, std::move(bound)});
}

// The direction is given by name, `ASC` or `DESC` in the calls below, and turned into a value of
// the order direction enum.
order::Order orderBy(gql::FieldSourcePtr field, std::string_view direction) {
  return order::Order{.Field = std::move(field),
                      .Direction = enum_::OrderDirectionEnum()->Build(direction)};
}

// A label as "&{Kind:0 Name:movie Table:Movie ...}".
std::string labelText(const label::GeneratedField& l) {
  label::GenFieldContext c = l.GenFieldContext();
  return base::Sprintf("&{Kind:%v Name:%s Table:%s FromType:%s FromField:%s}", c.Kind, c.Name, c.Table, c.FromType,
                       c.FromField);
}

// Gives the type name for error messages. The last return is the fallback, so a label type not
// tested above it is reported under that name too.
std::string labelType(const label::GeneratedField& l) {
  if (dynamic_cast<const label::RootField*>(&l) != nullptr) return "*label.RootField";
  if (dynamic_cast<const label::AggregateField*>(&l) != nullptr) return "*label.AggregateField";
  if (dynamic_cast<const label::MetadataField*>(&l) != nullptr) return "*label.MetadataField";
  if (dynamic_cast<const label::TypeNameField*>(&l) != nullptr) return "*label.TypeNameField";
  if (dynamic_cast<const label::QueryManyToManyField*>(&l) != nullptr) return "*label.QueryManyToManyField";
  return "*label.RefRelationField";
}

// Compares by name, because the same column may be reached through different pointers.
bool sameName(const std::vector<erm::ColumnPtr>& cols, const erm::Column& c) {
  for (const auto& x : cols) {
    if (x->Name == c.Name) return true;
  }
  return false;
}

// Distinct rows cannot be ordered by the caller: the rows are compared as
// whole JSON values, which an ordering column outside them cannot follow.
bool distinctWithOrder(const ev::Reporter& r, const node::Select& sel) {
  // True means the combination is allowed, and an empty order list counts as none. False comes
  // after the error was reported, so callers simply give up the field.
  if (!sel.Distinct || !sel.OrderBy || sel.OrderBy->empty()) return true;
  r({ev::Message("`distinct` cannot be combined with `orderBy`: remove one of them")});
  return false;
}

// The collector of a root resolver: the operation, or a nested Query level.
class RootResolver final : public traverse::Traverser {
 public:
  RootResolver(LoadContext& lc, const model::Object& root, HasSelectionSet& sels)
      : lc_(lc), root_(root), sels_(sels) {}

  void Inc(const feature::Metric& metric) override { lc_.Inc(metric); }
  traverse::TraverserPtr Visit(const ev::Reporter& r, const graphql::Field& field, bool redact) override;

 private:
  // The outcome for one root field. A null `source` means that nothing was built and Visit adds no
  // field; `leaf` is set when the result is a plain scalar such as a row count; `next` walks the
  // selection below and may be null.
  struct Built {
    gql::FieldSourcePtr source;
    value::DataTypePtr leaf;
    traverse::TraverserPtr next;
  };
  Built rootAndTraverser(const ev::Reporter& r, const label::RootField& label, const fields::Static& args);

  LoadContext& lc_;
  const model::Object& root_;
  HasSelectionSet& sels_;
  // The entries of the fields of sels_ walked so far (each complete once the
  // next one is visited), shared by the inputs of the fields after them.
  std::shared_ptr<std::vector<value::ObjectEntry>> response_ = std::make_shared<std::vector<value::ObjectEntry>>();
};

// A nested Query level owns its collector.
class NestedQuery final : public traverse::Traverser {
 public:
  NestedQuery(LoadContext& lc, const model::Object& root, std::shared_ptr<gql::SelectionSet> set)
      : collector_(std::move(set)), resolver_(lc, root, collector_) {}
  void Inc(const feature::Metric& metric) override { resolver_.Inc(metric); }
  traverse::TraverserPtr Visit(const ev::Reporter& r, const graphql::Field& field, bool redact) override {
    return resolver_.Visit(r, field, redact);
  }

 private:
  // Declared before `resolver_`, which keeps a reference to it: members are constructed in this
  // order and destroyed in reverse, so the collector exists for as long as the resolver does.
  SelectionSetCollector collector_;
  RootResolver resolver_;
};

// The root resolver of the operation itself.
class OperationRoot final : public traverse::Traverser {
 public:
  // The fields go straight into the operation being compiled, which therefore must outlive this
  // object.
  OperationRoot(LoadContext& lc, const model::Object& root) : resolver_(lc, root, lc.result()) {}
  void Inc(const feature::Metric& metric) override { resolver_.Inc(metric); }
  traverse::TraverserPtr Visit(const ev::Reporter& r, const graphql::Field& field, bool redact) override {
    return resolver_.Visit(r, field, redact);
  }

 private:
  RootResolver resolver_;
};

// Tries the cases in order: a nested Query, a custom resolver, then a generated field. A field is
// added to `sels_` only once its node exists, and the returned traverser handles what is selected
// below it. Null means there is nothing further to walk, either after an error or because the node
// needs no walk.
traverse::TraverserPtr RootResolver::Visit(const ev::Reporter& r, const graphql::Field& field, bool redact) {
  const model::Field* f = root_.FindField(field.name);
  if (f == nullptr) {
    r({ev::Message("unexpected field %s.%s", root_.Name(), field.name)});
    return nullptr;
  }
  const model::Object* query = lc_.Model().Query;
  if (query != nullptr && f->TypeName() == query->Name()) {
    auto set = std::make_shared<gql::SelectionSet>();
    set->TypeName = query->Name();
    set->Mode = gql::ModeSingle;
    // The set is added while still empty. NestedQuery shares the pointer and fills it as the
    // fields below are visited.
    lc_.addField(r, sels_, field, set, nullptr, redact);
    return std::make_shared<NestedQuery>(lc_, *query, set);
  }
  if (f->HasResolver()) {
    auto [args, _] = lc_.argumentMap(field);
    auto [node, next] = lc_.resolverAndTraverser(r, *f, std::move(args));
    // The leaf type is Any even for object results, since the value is passed on as the resolver
    // returned it.
    lc_.addField(r, sels_, field, node, scalar::Any(), redact);
    return next;
  }
  const label::GeneratedFieldPtr& gen = f->GenFieldLabel();
  // Generated fields need both their label, which says what to build, and the input module, which
  // parses their arguments.
  if (gen == nullptr || lc_.loader().InputModule() == nullptr) {
    r({ev::Message("cannot handle %s.%s", root_.Name(), field.name)});
    return nullptr;
  }
  const auto* root_label = dynamic_cast<const label::RootField*>(gen.get());
  if (root_label == nullptr) {
    r({ev::Message("unexpected generated field at root: %s %s", labelType(*gen), labelText(*gen))});
    return nullptr;
  }
  bindings::Input input = bindings::Input().WithVars(lc_.result().VariableDefinitions);
  // Only mutations let a field's input refer to the results of the fields before it. The loop
  // below adds just the entries that are not there yet: with two entries and three collected
  // fields, one is appended.
  if (lc_.result().Type == "mutation") {
    // The response so far: what sels_.DataType() gives, without building it
    // again for every field.
    const std::vector<std::shared_ptr<gql::FieldSelect>>& fields = sels_.Fields();
    while (response_->size() < fields.size()) response_->push_back(gql::EntryOf(*fields[response_->size()]));
    // The vector is shared and keeps growing as later fields are visited, so its present size is
    // passed along to mark the part that belongs to this field.
    input = input.WithResponsePrefix(response_, response_->size(), sels_.StaticEntries());
  }
  std::optional<fields::Static> args = lc_.parseGenerated(r, field, *f, input);
  // The errors were already reported by parseGenerated; the field is left out of the selection.
  if (!args) return nullptr;
  Built b = rootAndTraverser(r, *root_label, *args);
  if (b.source == nullptr) return nullptr;
  lc_.addField(r, sels_, field, b.source, b.leaf, redact);
  return b.next;
}

// The key fields of `object` as a selection set of that mode.
std::shared_ptr<gql::SelectionSet> keySelectionSet(const model::Object& object, gql::Mode mode) {
  // Used by the writes, whose result is the keys of the rows they touched. Alias and name are the
  // same because these fields do not come from the caller's query.
  auto set = std::make_shared<gql::SelectionSet>();
  set->TypeName = object.Name();
  set->Mode = mode;
  for (const model::Field* k : object.Keys()) {
    if (k == nullptr) continue;
    auto sel = std::make_shared<gql::FieldSelect>();
    sel->Alias = sel->Name = k->Name();
    sel->Source = k->Column();
    sel->NonNull = k->NonNull();
    sel->LeafDataType = k->ColumnDataType();
    set->Add(std::move(sel));
  }
  return set;
}

}  // namespace

// Tells whether the rows can be handled one by one while compiling. A single object always
// qualifies. A list has to be written out in the operation with an object literal for every
// element, because the rows behind a list variable are not known yet. An empty literal list
// passes.
bool RowsMappable(const ev::Reporter& r, const data::Data& payload) {
  if (payload.Set == nullptr) {
    r({ev::Message("data has no rows")});
    return false;
  }
  value::DataTypePtr type = payload.DataType();
  if (dynamic_cast<const value::Object*>(type.get()) != nullptr) return true;
  if (dynamic_cast<const value::List*>(type.get()) != nullptr) {
    const auto* rows = dynamic_cast<const valueliteral::List*>(payload.Set->Val.get());
    bool ok = rows != nullptr;
    for (size_t i = 0; ok && i < rows->Elements.size(); ++i) {
      ok = dynamic_cast<const valueliteral::Object*>(rows->Elements[i].get()) != nullptr;
    }
    if (ok) return true;
  }
  // Reached by lists that fail the test above and by any type that is neither an object nor a
  // list.
  r({ev::Message("data of several rows must be a list of objects written in the operation, got: %v",
                 payload.Set->Val)});
  return false;
}

namespace {

// The payload completed with the columns' database defaults; none when a
// required key column is missing (reported).
std::shared_ptr<const data::Data> withTableDefaults(const ev::Reporter& r, const data::Data& payload,
                                                    const std::vector<model::Field*>& fields,
                                                    const std::vector<model::Field*>& required) {
  if (!RowsMappable(r, payload)) return nullptr;
  // Becomes the column list of the result: the columns that were set, those of the updates, then
  // the columns with a default that no name so far covers. Every row then gets an entry for each
  // of them, so that all rows have the same shape.
  std::vector<erm::ColumnPtr> cols = payload.Set->Columns;
  for (const auto& u : payload.Updates) cols.push_back(u->Column);
  std::map<std::string, value::ValuePtr> defaults;
  for (const model::Field* f : fields) {
    erm::ColumnPtr c = f->Column();
    if (c == nullptr || f->DBDefault() == nullptr) continue;
    defaults[c->Name] = f->DBDefault();
    if (!sameName(cols, *c)) cols.push_back(c);
  }
  // The callback can return nothing but a value, so a failure is carried out through this flag and
  // the mapped rows are dropped afterwards.
  bool failed = false;
  std::shared_ptr<const data::Data> out = payload.MapRows([&](const data::Data& row) -> value::ValuePtr {
    for (const model::Field* k : required) {
      erm::ColumnPtr c = k->Column();
      // Tested on the row as given, before defaults are filled in. A required key must be supplied
      // even if its column has a database default.
      if (c != nullptr && !row.HasValue(*c)) {
        r({ev::Message("column %s not found in data", c->Name)});
        failed = true;
        return nullptr;
      }
    }
    std::map<std::string, value::ValuePtr> entries;
    for (const erm::ColumnPtr& c : cols) {
      // Three outcomes for a column with a default D: no value gives D, a value that may turn out
      // missing gives IfMissing(v, D), and any other value is kept. Testing for null first
      // matters, as CanBeMissing is asked about a real value.
      value::ValuePtr v = row.ColumnValue(*c);
      auto d = defaults.find(c->Name);
      if (d != defaults.end()) {
        if (v == nullptr) {
          v = d->second;
        } else if (coalesce::CanBeMissing(v)) {
          v = std::make_shared<const coalesce::IfMissing>(v, d->second);
        }
      } else if (v == nullptr && !row.Transforms(*c).empty()) {
        // Transforms work on an existing value. A new row has none, so without a default they
        // start from the zero value of the column's type.
        v = zerovalue::Of(c->DataType);
      }
      entries[c->Name] = v;
    }
    return std::make_shared<const valueliteral::Object>(std::move(entries));
  });
  if (failed) return nullptr;
  // The completed columns are paired with the mapped rows here; using the payload's old column
  // list would hide the defaults that were added.
  return std::make_shared<const data::Data>(std::make_shared<const data::ColumnSet>(data::ColumnSet{
                                                .Columns = std::move(cols), .Val = out->Set->Val}),
                                            out->Updates);
}

// The rows of a payload, each as a payload of its own.
std::vector<std::shared_ptr<const data::Data>> rowsOf(const data::Data& payload) {
  // MapRows serves as a loop here: the callback collects each row and returns its value unchanged,
  // and the mapped result is not used. Check RowsMappable first, as the upsert case does.
  std::vector<std::shared_ptr<const data::Data>> rows;
  payload.MapRows([&](const data::Data& row) -> value::ValuePtr {
    rows.push_back(std::make_shared<const data::Data>(row.Set, row.Updates));
    return row.Set->Val;
  });
  return rows;
}

// Builds the node for one generated root field: `label.Table` selects the model object and
// `label.Kind` the operation. Each case fills its node from the parsed arguments. Reads also
// return a walker for the selected columns, whereas writes answer with keys or a count and return
// none.
RootResolver::Built RootResolver::rootAndTraverser(const ev::Reporter& r, const label::RootField& label,
                                                   const fields::Static& args) {
  const model::Object* object = lc_.Model().FindObject(label.Table);
  if (object == nullptr) {
    r({ev::Message("unsupported *label.RootField: %s", labelText(label))});
    return {};
  }
  // A kind without a metric is reported, but the switch below still runs for it.
  auto metric = metric::PerLabel().find(static_cast<int>(label.Kind));
  if (metric != metric::PerLabel().end()) {
    lc_.Inc(metric->second);
  } else {
    r({ev::Message("feature.PerLabel didn't define a metric name for label: %v", label.Kind)});
  }
  const erm::TablePtr table = object->DBTable();
  // Null entries are dropped here once, so `keys` and `key_columns` match position by position and
  // the cases need no test of their own.
  std::vector<model::Field*> keys;
  for (model::Field* k : object->Keys()) {
    if (k != nullptr) keys.push_back(k);
  }
  std::vector<erm::ColumnPtr> key_columns;
  for (model::Field* k : keys) key_columns.push_back(k->Column());
  // The walker is given the same Select that goes into the operation, not a copy, so both refer to
  // one node.
  auto objectResolver = [&](std::shared_ptr<node::Select> sel, TreeContext tc) {
    return std::make_shared<ObjectResolver>(lc_, *object, sel, std::move(tc));
  };
  // Fills the clauses that the list reads have in common. OrderBy is left out because its source
  // differs: the caller's argument, the similarity, or the relevance when the caller gave none.
  auto listClauses = [&](node::Select& sel) {
    sel.Where = args.Filter(r, "where");
    sel.Offset = args.Value(r, "offset");
    sel.Limit = args.Value(r, "limit");
    sel.Distinct = args.Bool(r, "distinct");
    sel.Having = args.Filter(r, "having");
  };

  // Reports the label and returns an empty Built, which makes Visit skip the field.
  auto unsupported = [&]() -> Built {
    r({ev::Message("unsupported *label.RootField: %s", labelText(label))});
    return {};
  };
  if (table == nullptr) return unsupported();

  using K = label::GenFieldKind;
  switch (label.Kind) {
    case K::kQuerySingle: {
      std::shared_ptr<node::Select> sel = object->NewSelect(gql::ModeSingle);
      if (sel == nullptr) return unsupported();
      // Assigns just the Clauses base, replacing all clauses at once and leaving the rest of the
      // node as NewSelect made it. Anything set on the clauses before this line would be lost.
      static_cast<node::Clauses&>(*sel) = lc_.lookupClauses(r, args);
      // Any one of a condition, an order or a limit is enough to count as a lookup; without all
      // three, the flag is false.
      bool singular = sel->Where != nullptr || sel->OrderBy.has_value() || sel->Limit != nullptr;
      return {sel, nullptr, objectResolver(sel, TreeContext{.IsSingularLookup = singular})};
    }
    case K::kQueryMultiple: {
      std::shared_ptr<node::Select> sel = object->NewSelect(gql::ModeList);
      if (sel == nullptr) return unsupported();
      listClauses(*sel);
      sel->OrderBy = args.Orders(r, "orderBy");
      if (!distinctWithOrder(r, *sel)) return {};
      return {sel, nullptr, objectResolver(sel, TreeContext{})};
    }
    case K::kInsertSingle:
    case K::kInsertMultiple: {
      std::shared_ptr<const data::Data> d = args.Data(r, "data");
      if (d == nullptr) return {};
      auto ins = std::make_shared<node::Insert>();
      ins->SelectionSet =
          keySelectionSet(*object, label.Kind == K::kInsertSingle ? gql::ModeSingle : gql::ModeList);
      ins->Into = table;
      // No column is required for an insert, so a key that is not given is not refused at this
      // point.
      ins->Values = withTableDefaults(r, *d, object->SortedFields(), {});
      if (ins->Values == nullptr) return {};
      return {ins, nullptr, nullptr};
    }
    case K::kUpsertSingle:
    case K::kUpsertMultiple: {
      std::shared_ptr<const data::Data> d = args.Data(r, "data");
      if (d == nullptr) return {};
      auto up = std::make_shared<node::Upsert>();
      up->SelectionSet =
          keySelectionSet(*object, label.Kind == K::kUpsertSingle ? gql::ModeSingle : gql::ModeList);
      up->Table = table;
      // The key columns decide whether a row already exists, which is why the rows below must all
      // carry them.
      up->OnConflict = key_columns;
      std::vector<std::shared_ptr<const data::Data>> rows;
      if (label.Kind == K::kUpsertSingle) {
        rows.push_back(d);
      } else {
        // rowsOf needs rows that can be told apart while compiling, so this test comes before the
        // split. A single upsert skips the split and uses its payload as the one row.
        if (!RowsMappable(r, *d)) return {};
        rows = rowsOf(*d);
      }
      for (const auto& row : rows) {
        std::shared_ptr<const data::Data> v = withTableDefaults(r, *row, object->SortedFields(), keys);
        if (v == nullptr) return {};
        // The update part is taken from the row as given, not from `v`. Defaults thus apply to a
        // newly inserted row but do not overwrite columns of an existing row that the caller never
        // mentioned.
        up->Rows.push_back(node::UpsertData{.Value = v, .Update = row->AsUpsert()});
      }
      return {up, nullptr, nullptr};
    }
    case K::kUpdateSingle:
    case K::kUpdateMultiple: {
      std::shared_ptr<const data::Data> d = args.Data(r, "data");
      if (d == nullptr) return {};
      auto upd = std::make_shared<node::Update>();
      const bool many = label.Kind == K::kUpdateMultiple;
      // An update of many rows answers with the number of rows, hence the count mode here and the
      // Int leaf below; a single update answers with the key.
      upd->SelectionSet = keySelectionSet(*object, many ? gql::ModeCount : gql::ModeSingle);
      upd->Table = table;
      upd->Set = d->AsUpdate();
      if (many) {
        upd->Where = args.Filter(r, "where");
        // Updating the whole table has to be requested with `all`. When a filter is present, `all`
        // is not looked at and the filter applies.
        if (upd->Where == nullptr && !args.Bool(r, "all")) {
          r({ev::Message("must specify `where: %s` or `all = true` to signal update all data",
                         label.Table + "_Filter")});
          return {};
        }
        return {upd, scalar::Int(), nullptr};
      }
      static_cast<node::Clauses&>(*upd) = lc_.lookupClauses(r, args);
      return {upd, nullptr, nullptr};
    }
    case K::kDeleteSingle: {
      auto del = std::make_shared<node::Delete>();
      del->SelectionSet = keySelectionSet(*object, gql::ModeSingle);
      del->From = table;
      // Assigns the clause part alone; the table and selection set filled in above stay as they
      // are.
      static_cast<node::Clauses&>(*del) = lc_.lookupClauses(r, args);
      return {del, nullptr, nullptr};
    }
    case K::kDeleteMultiple: {
      filter::FilterPtr where = args.Filter(r, "where");
      // The same rule as for updates: no filter and no `all` is refused before a node is created,
      // so that leaving out `where` cannot empty a table.
      if (where == nullptr && !args.Bool(r, "all")) {
        r({ev::Message("must specify `where: %s` or `all = true` to signal delete all data",
                       label.Table + "_Filter")});
        return {};
      }
      auto del = std::make_shared<node::Delete>();
      del->SelectionSet = keySelectionSet(*object, gql::ModeCount);
      del->From = table;
      del->Where = where;
      return {del, scalar::Int(), nullptr};
    }
    case K::kQueryMultipleBySimilarity: {
      // The label carries the name of the vector field, and its column is what gets compared.
      // Without that column there is nothing to order by.
      const model::Field* vf = object->FindField(label.FromField);
      erm::ColumnPtr col = vf != nullptr ? vf->Column() : nullptr;
      if (col == nullptr) {
        r({ev::Message("unsupported *label.RootField: %s", labelText(label))});
        return {};
      }
      std::shared_ptr<node::Select> sel = object->NewSelect(gql::ModeList);
      if (sel == nullptr) return unsupported();
      listClauses(*sel);
      auto method = std::dynamic_pointer_cast<const value::SQLValue>(args.Value(r, "method"));
      value::ValuePtr compare = args.Value(r, "compare");
      auto sim = std::make_shared<const operator_::VectorSimilarity>(col, method, compare);
      // The order is fixed to ascending similarity. The `within` bound below is a less-than on the
      // same expression, so smaller values count as closer.
      sel->OrderBy = std::vector<order::Order>{orderBy(sim, "ASC")};
      if (value::ValuePtr within = args.Value(r, "within")) {
        auto bound = std::make_shared<const operator_::VectorSimilarity>(col, method, compare);
        // The bound is strict: with `within` at 0.5, a row at exactly 0.5 is left out. It is
        // joined to the caller's filter, so both must hold.
        sel->Where = joinWhere(sel->Where, cmpOn(bound, filter::CmpLt, within));
      }
      // The walker gets the same expression that orders the rows, so the selection below can refer
      // to it.
      return {sel, nullptr, objectResolver(sel, TreeContext{.VectorSimilarity = sim})};
    }
    case K::kQueryMultipleByFullTextSearch: {
      std::optional<model::SearchableFields> sf = model::SearchableFieldsOf(*object);
      if (!sf) {
        r({ev::Message("unsupported *label.RootField: %s", labelText(label))});
        return {};
      }
      std::shared_ptr<node::Select> sel = object->NewSelect(gql::ModeList);
      if (sel == nullptr) return unsupported();
      listClauses(*sel);
      auto format = std::dynamic_pointer_cast<const value::SQLValue>(args.Value(r, "queryFormat"));
      auto search = std::make_shared<const search::FullTextSearch>(
          args.Value(r, "query"), model::SearchColumnName(*object, sf->Fields, sf->Language), sf->Language, format);
      // The match condition is added whatever other filter is given, so the caller's `where` can
      // only narrow the matches.
      sel->Where = joinWhere(sel->Where, std::make_shared<const filter::FullTextSearchFilter>(
                                             search, args.Value(r, "relevanceThreshold")));
      sel->OrderBy = args.Orders(r, "orderBy");
      // Must stay before the default order is set. Otherwise a distinct search without `orderBy`
      // would be refused because of an order the caller never wrote.
      if (!distinctWithOrder(r, *sel)) return {};
      TreeContext tc{.FullTextSearch = search};
      // An empty list is treated like a missing one: the best matches come first, and the flag
      // records that this order was not the caller's.
      if (!sel->OrderBy || sel->OrderBy->empty()) {
        sel->OrderBy = std::vector<order::Order>{orderBy(search, "DESC")};
        tc.HasDefaultOrderBy = true;
      }
      return {sel, nullptr, objectResolver(sel, std::move(tc))};
    }
    default:
      r({ev::Message("unsupported *label.RootField: %s", labelText(label))});
      return {};
  }
}

}  // namespace

// A schema without a Query or Mutation type leaves that traverser null.
RootTraversers DefaultRootTraversers(LoadContext& lc) {
  RootTraversers out;
  if (const model::Object* q = lc.Model().Query) out.query = std::make_shared<OperationRoot>(lc, *q);
  if (const model::Object* m = lc.Model().Mutation) out.mutation = std::make_shared<OperationRoot>(lc, *m);
  return out;
}

// Splits a field's arguments in two: raw values for the parser, and variables already bound to a
// data payload, which have no raw form. Both maps are keyed by the argument's name, not by the
// variable's.
std::pair<template_::Raw::Map, std::map<std::string, VarNode>> LoadContext::argumentMap(
    const graphql::Field& field) const {
  template_::Raw::Map out;
  std::map<std::string, VarNode> payloads;
  if (field.definition == nullptr) return {out, payloads};
  // One poller serves all arguments, so it also covers a long list spread over several of them.
  request::StopEvery stop(dry_run_ctx_);
  for (const auto& def : field.definition->arguments) {
    // The loop follows the definition, so an argument that the definition does not declare is not
    // picked up here.
    const graphql::Argument* arg = graphql::FindArgument(field.arguments, def->name);
    if (arg != nullptr && arg->value != nullptr) {
      if (arg->value->IsVariable()) {
        auto it = varValues.find(arg->value->raw);
        if (it != varValues.end() && std::dynamic_pointer_cast<const data::Data>(it->second) != nullptr) {
          payloads[def->name] = it->second;
          continue;
        }
      }
      // An argument that was written wins over the default even when it is null or an unbound
      // variable; both give an empty Raw.
      out[def->name] = rawOf(*arg->value, varValues, stop);
    } else if (def->default_value != nullptr) {
      out[def->name] = rawOf(*def->default_value, varValues, stop);
    }
  }
  return {out, payloads};
}

// Returns the parsed arguments, or none after an error was reported. Payload variables bypass the
// input module and are put back into the result after parsing.
std::optional<fields::Static> LoadContext::parseGenerated(const ev::Reporter& r, const graphql::Field& field,
                                                          const model::Field& mfield, const bindings::Input& input) {
  auto [args, payloads] = argumentMap(field);
  // `tracked` passes errors on to `r` and remembers in `reported` that there was one, which
  // decides the return value below.
  auto [reported, tracked] = ev::TrackHasError(r);
  // A key variable's payload is no raw value: the module parses the other
  // arguments, and the lookup rule it would have checked with the key is
  // checked here.
  std::vector<std::string> lookups;
  // Looks in both maps, so a lookup counts whether it was written as a literal or bound to a
  // payload.
  for (const char* k : {"id", "key", "first"}) {
    if (args.contains(k) || payloads.contains(k)) lookups.push_back(k);
  }
  ev::Reporter parse_r = tracked;
  if (!payloads.empty()) {
    static constexpr std::string_view kNoLookup = "one of (id, key, first) must be set";
    parse_r = [tracked = tracked](std::vector<ev::ErrorOption> options) {
      // With `key` bound to a payload, the module sees no lookup argument and would complain that
      // none is set. Just that message is swallowed; other errors still go through `tracked`.
      if (ev::BuildError(options)->message == kNoLookup) return;
      tracked(std::move(options));
    };
    // Sent to `r` directly and so not recorded in `reported`; the return below repeats this
    // condition for that reason.
    if (lookups.size() > 1) r({ev::Message("only one of (%s) can be set", absl::StrJoin(lookups, ", "))});
  }
  fields::Static s = loader().InputModule()->Parse(
      template_::ParseArgsInfo{Model().TreePtr()->Env, input, request::CancellationOf(dry_run_ctx_)}, parse_r,
                                                   *mfield.GenFieldLabel(), std::move(args));
  for (auto& [name, node] : payloads) {
    // Has to follow Parse, which produces the object these values are stored in.
    s.Values[name] = std::dynamic_pointer_cast<const data::Data>(node);
  }
  if (reported->load() || (!payloads.empty() && lookups.size() > 1)) return std::nullopt;
  return s;
}

// Turns the lookup arguments into clauses. `first` is tried before `id`, and `id` before `key`;
// when none is given the clauses come back empty, and the caller decides what that means.
node::Clauses LoadContext::lookupClauses(const ev::Reporter& r, const fields::Static& args) {
  if (std::shared_ptr<const node::Clauses> first = args.Clauses(r, "first")) return *first;
  std::shared_ptr<const data::Data> key = args.Data(r, "id");
  if (key == nullptr) key = args.Data(r, "key");
  node::Clauses out;
  if (key == nullptr) return out;
  std::vector<filter::FilterPtr> conds;
  for (const erm::ColumnPtr& c : key->Set->Columns) {
    value::ValuePtr v = key->ColumnValue(*c);
    // A key value may be a variable whose content is unknown while compiling, so a non-null check
    // is attached to it. In SQL an equality with null is never true, so a null key would quietly
    // match no row.
    if (v != nullptr) expectDataType(r, v, v->DataType(), {std::make_shared<const check::GQLNonNull>(v)});
    conds.push_back(cmpOn(c, filter::CmpEq, v));
  }
  // One column gives a bare comparison, and a key over a and b gives And of both. A key without
  // columns leaves Where unset.
  if (conds.size() == 1) {
    out.Where = conds[0];
  } else if (!conds.empty()) {
    out.Where = std::make_shared<const filter::And>(std::move(conds));
  }
  return out;
}

}  // namespace tessaro::operation
