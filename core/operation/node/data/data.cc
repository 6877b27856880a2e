/*
 * Holds the values to be written to a table and answers questions about single columns. Data
 * combines an optional Set, a list of columns sharing one value expression, with Updates that
 * assign or transform individual columns. Lookups match columns by Name, and a value assigned in
 * an update wins over the one in the Set. MapRows cuts a literal list into single rows, the form
 * ColumnValue can read, while AsUpdate and AsUpsert flatten both parts into one list of column
 * updates.
 */
#include "core/operation/node/data/data.h"

#include <algorithm>

#include "core/operation/node/value/literal/literal.h"
#include "core/operation/node/value/sql.h"
#include "core/operation/node/variable/variable.h"
#include "lib/base/exit.h"

namespace tessaro::data {
namespace {

// The printed form of a parsed input value for messages.
std::string Describe(const std::any& v) {
  // An empty std::any is handled first. The pointer form of any_cast then yields null on a type
  // mismatch instead of throwing, so an unexpected type falls through to its printed name.
  if (!v.has_value()) return "<nil>";
  if (const auto* value = std::any_cast<value::ValuePtr>(&v)) return base::Sprintf("%v", *value);
  if (const auto* update = std::any_cast<std::shared_ptr<data::Update>>(&v)) {
    return base::Sprintf("&{%v %d transforms}", (*update)->Set, (*update)->Transforms.size());
  }
  return base::Sprintf("(%s)", base::internal::DemangledName(v.type().name()));
}

}  // namespace

// ---- Update ----

base::Result<std::any> Update::Transform(const std::any& existing) const {
  // The std::any must hold exactly a value::ValuePtr, since any_cast does not convert between
  // pointer types. The result is a new Update with the existing value as its Set and a copy of
  // these transforms; this object is not changed.
  const auto* value = std::any_cast<value::ValuePtr>(&existing);
  if (value == nullptr || *value == nullptr) {
    return base::Errorf("existing value %s is not a value.Value", Describe(existing));
  }
  auto out = std::make_shared<data::Update>();
  out->Set = *value;
  // A Set here would compete with the existing value for the same column, so only an update made
  // of transforms can be applied.
  if (Set != nullptr) return base::New("duplicate set");
  out->Transforms = Transforms;
  return std::any(out);
}

// Both checks come before the first change, so a failed call leaves this update as it was. Order
// is kept: transforms [a] followed by [b, c] become [a, b, c].
base::Error Update::AppendUpdate(const std::shared_ptr<const data::Update>& other) {
  if (other == nullptr) return base::New("cannot append nil update");
  if (Set != nullptr && other->Set != nullptr) return base::New("duplicate set");
  if (other->Set != nullptr) Set = other->Set;
  Transforms.insert(Transforms.end(), other->Transforms.begin(), other->Transforms.end());
  return {};
}

// ---- Data ----

value::DataTypePtr Data::DataType() const {
  return Set == nullptr || Set->Val == nullptr ? nullptr : Set->Val->DataType();
}

// Calls fn with one object row at a time, each with the same columns and Updates. A literal list
// of two rows leads to two calls, and the results form a new list with the original Type. A list
// that is not a literal cannot be split and breaks the invariant.
std::shared_ptr<const Data> Data::MapRows(const MapDataRow& fn) const {
  if (Set == nullptr) base::BrokenInvariant("In MapRows, *Data.Set is nil");
  value::DataTypePtr type = DataType();
  auto with_row = [&](value::ValuePtr row) {
    return std::make_shared<const Data>(std::make_shared<const ColumnSet>(ColumnSet{Set->Columns, std::move(row)}),
                                        Updates);
  };
  if (dynamic_cast<const value::List*>(type.get()) != nullptr) {
    auto rows = std::dynamic_pointer_cast<const valueliteral::List>(Set->Val);
    if (rows == nullptr) base::BrokenInvariant("In MapRows, *Data.Val has unexpected type: %T %v", Set->Val, Set->Val);
    std::vector<value::ValuePtr> mapped;
    mapped.reserve(rows->Elements.size());
    for (size_t i = 0; i < rows->Elements.size(); ++i) {
      const value::ValuePtr& e = rows->Elements[i];
      if (std::dynamic_pointer_cast<const valueliteral::Object>(e) == nullptr) {
        base::BrokenInvariant("In MapRows, *Data.Val is ListLiteral, but its element[%d] has unexpected type: %T %v", i,
                              e, e);
      }
      mapped.push_back(fn(*with_row(e)));
    }
    return with_row(std::make_shared<valueliteral::List>(std::move(mapped), rows->Type));
  }
  // An object needs no splitting, so a variable of object type is accepted here too.
  if (dynamic_cast<const value::Object*>(type.get()) != nullptr) return with_row(fn(*this));
  base::BrokenInvariant("In MapRows, *Data.Val has unexpected type: %T %v", Set->Val, Set->Val);
}

// The first update with the same name wins. The returned pointer is owned by Updates and must not
// outlive it.
const ColumnUpdate* Data::UpdateOf(const erm::Column& column) const {
  for (const std::shared_ptr<const ColumnUpdate>& u : Updates) {
    if (u != nullptr && u->Column != nullptr && u->Column->Name == column.Name) return u.get();
  }
  return nullptr;
}

// Looks only at the column list, not at the value. ColumnValue can still return null for a given
// column, for instance when a literal row has no such key.
bool Data::Given(const erm::Column& column) const {
  if (Set == nullptr) return false;
  return std::any_of(Set->Columns.begin(), Set->Columns.end(),
                     [&](const erm::ColumnPtr& c) { return c != nullptr && c->Name == column.Name; });
}

value::ValuePtr Data::ColumnValue(const erm::Column& column) const {
  const ColumnUpdate* u = UpdateOf(column);
  if (u != nullptr && u->Update != nullptr && u->Update->Set != nullptr) return u->Update->Set;
  if (!Given(column) || Set->Val == nullptr) return nullptr;
  value::DataTypePtr type = DataType();
  const auto* obj = dynamic_cast<const value::Object*>(type.get());
  if (obj == nullptr) return nullptr;  // several rows: callers reach single rows through MapRows
  // A variable has no literal fields to look up, so the result is an expression that reads the
  // field from the variable, with the type taken from the object type.
  if (auto var = std::dynamic_pointer_cast<const variable::Variable>(Set->Val)) {
    std::optional<value::DataTypePtr> field_type = obj->ForField(column.Name);
    if (!field_type) base::BrokenInvariant("mismatch between columns and DataType: %#v", type);
    return std::make_shared<value::Of>(graph::Field::Make(var, column.Name), *field_type);
  }
  if (auto row = std::dynamic_pointer_cast<const valueliteral::Object>(Set->Val)) {
    auto it = row->Fields.find(column.Name);
    return it == row->Fields.end() ? nullptr : it->second;
  }
  base::BrokenInvariant("*data.Data for key has unexpected Val: %T %#v", Set->Val, Set->Val);
}

// An empty list can mean that the column has no update or that its update only assigns a value.
std::vector<TransformPtr> Data::Transforms(const erm::Column& column) const {
  const ColumnUpdate* u = UpdateOf(column);
  if (u == nullptr || u->Update == nullptr) return {};
  return u->Update->Transforms;
}

bool Data::HasValue(const erm::Column& column) const {
  if (Given(column)) return true;
  const ColumnUpdate* u = UpdateOf(column);
  return u != nullptr && u->Update != nullptr && u->Update->Set != nullptr;
}

// Unlike HasValue, this accepts an update without a Set: a column that only has transforms gives
// false there and true here.
bool Data::HasValueOrTransforms(const erm::Column& column) const {
  return Given(column) || UpdateOf(column) != nullptr;
}

// Columns of the Set come first, followed by Updates, without merging by column. List data has to
// go through MapRows beforehand, since ColumnValue gives null for several rows unless an update
// assigns the column.
TableUpdate Data::AsUpdate() const {
  TableUpdate out;
  if (Set != nullptr) {
    for (const erm::ColumnPtr& c : Set->Columns) {
      out.push_back(std::make_shared<ColumnUpdate>(
          c, std::make_shared<data::Update>(ColumnValue(*c), std::vector<TransformPtr>{})));
    }
  }
  out.insert(out.end(), Updates.begin(), Updates.end());
  return out;
}

TableUpdate Data::AsUpsert() const {
  TableUpdate out;
  if (Set != nullptr) {
    for (const erm::ColumnPtr& c : Set->Columns) {
      // In an ON CONFLICT clause, excluded stands for the row proposed for insertion, so each
      // conflicting row takes its own new value. The SQL uses the database name in Column, whereas
      // lookups in this class compare Name.
      auto excluded = std::make_shared<value::SQLLiteral>(
          ColumnValue(*c), plansql::Format("$0.$1", plansql::SQLExcluded(), plansql::Identifiers({c->Column})),
          c->DataType);
      out.push_back(std::make_shared<ColumnUpdate>(
          c, std::make_shared<data::Update>(std::move(excluded), std::vector<TransformPtr>{})));
    }
  }
  out.insert(out.end(), Updates.begin(), Updates.end());
  return out;
}

}  // namespace tessaro::data
