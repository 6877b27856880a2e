#pragma once

// What a mutation writes: the columns given with their row value (one row, or
// a list of rows for a many-row insert), and per-column updates made of an
// optional new value and transforms (increment, decrement, list append,
// prepend, add, remove). Columns are matched by Name everywhere; with several
// update entries for one column the first counts.
//
// Payloads are built while an operation compiles (AppendUpdate changes its
// receiver and is used only then) and are read-only afterwards. Shapes that
// the compiler never produces are broken invariants.

#include <any>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "core/operation/node/value/builtin.h"
#include "core/operation/node/value/value.h"
#include "core/schema/migrate/erm/erm.h"

namespace tessaro::data {

// The closed set of transform kinds below.
class Transform {
 public:
  virtual ~Transform() = default;

 protected:
  Transform() = default;
};

using TransformPtr = std::shared_ptr<const Transform>;

// The transforms with one value Val; the tag keeps the kinds apart.
template <class Tag>
struct ValTransform final : Transform {
  explicit ValTransform(value::ValuePtr val) : Val(std::move(val)) {}
  value::ValuePtr Val;
};

// Adds Val to a number; moves a date or timestamp forward by the duration Val.
using Inc = ValTransform<struct IncTag>;
// Subtracts Val from a number; moves a date or timestamp back by Val.
using Dec = ValTransform<struct DecTag>;
// Appends the list Val to a list column.
using Append = ValTransform<struct AppendTag>;
// Puts the list Val in front of a list column.
using Prepend = ValTransform<struct PrependTag>;
// Appends the elements of Val that the list column does not hold yet, once
// each, in their first order.
using Add = ValTransform<struct AddTag>;
// Removes every occurrence of the elements of Val from a list column.
using Remove = ValTransform<struct RemoveTag>;

class Update;

// The update of one column. It also counts as a transform kind, which the
// SQL planner refuses.
struct ColumnUpdate final : Transform {
  ColumnUpdate(erm::ColumnPtr column, std::shared_ptr<const data::Update> update)
      : Column(std::move(column)), Update(std::move(update)) {}
  erm::ColumnPtr Column;
  std::shared_ptr<const data::Update> Update;
};

// The updates of one row, in order.
using TableUpdate = std::vector<std::shared_ptr<const ColumnUpdate>>;

// An optional new value followed by transforms applied in order. An update is
// the decorative variant of the input readers: read beside a column's value,
// it applies its transforms to that value.
class Update final : public value::DecorativeVariant {
 public:
  Update() = default;
  Update(value::ValuePtr set, std::vector<TransformPtr> transforms)
      : Set(std::move(set)), Transforms(std::move(transforms)) {}

  value::ValuePtr Set;
  std::vector<TransformPtr> Transforms;

  // A new update (held as std::shared_ptr<data::Update>) whose Set is
  // `existing`, a value node held as std::shared_ptr<const value::Value>,
  // followed by this update's transforms; "duplicate set" when this update
  // has a Set too.
  base::Result<std::any> Transform(const std::any& existing) const override;
  // Merges `other` into this update: its Set (when present) becomes this
  // one's, its transforms follow this one's. "cannot append nil update" for
  // no other, "duplicate set" when both have a Set (nothing changes).
  base::Error AppendUpdate(const std::shared_ptr<const data::Update>& other);
};

// The columns given and the row value: an operation variable or an object
// literal holding one row (an object data type), or a list literal of object
// literals holding several rows (a list data type).
struct ColumnSet {
  std::vector<erm::ColumnPtr> Columns;
  value::ValuePtr Val;
};

class Data;
// The row function of MapRows.
using MapDataRow = std::function<value::ValuePtr(const Data& row)>;

// A payload: the columns written with their row value, plus the explicit
// per-column updates.
class Data final : public value::HasDataType {
 public:
  static constexpr std::string_view kGoTypeName = "*data.Data";
  Data(std::shared_ptr<const ColumnSet> set, TableUpdate updates) : Set(std::move(set)), Updates(std::move(updates)) {}

  const std::shared_ptr<const ColumnSet> Set;
  const TableUpdate Updates;

  // The data type of the row value.
  value::DataTypePtr DataType() const override;
  // A new payload in which each row is replaced by `fn` of a payload holding
  // only that row; the columns and updates are kept.
  std::shared_ptr<const Data> MapRows(const MapDataRow& fn) const;
  // The value written to the column: the Set of its update entry when it has
  // one, else the row's value (for a variable row, its field); none when the
  // column is not given, and for a payload of several rows.
  value::ValuePtr ColumnValue(const erm::Column& column) const;
  // The transforms of the column's update entry; none without one.
  std::vector<TransformPtr> Transforms(const erm::Column& column) const;
  // The column is given, or its update entry has a Set.
  bool HasValue(const erm::Column& column) const;
  // The column is given, or has an update entry.
  bool HasValueOrTransforms(const erm::Column& column) const;
  // One update per given column (its ColumnValue), then the explicit updates.
  TableUpdate AsUpdate() const;
  // As AsUpdate, but each given column is set to the value proposed for
  // insertion (excluded."column") for ON CONFLICT DO UPDATE.
  TableUpdate AsUpsert() const;

 private:
  const ColumnUpdate* UpdateOf(const erm::Column& column) const;
  bool Given(const erm::Column& column) const;
};

}  // namespace tessaro::data
