/*
 * Collects the parsed items of one list and turns them into a single std::any. Apart from the
 * plain builder, which takes anything, Add tests the type stored in the item, keeps what fits, and
 * reports the rest with its Go-style type and text through Parsed. Result then hands over what was
 * kept, in most builders by moving it out, so a builder is spent after one call. Data and Update
 * do more than collect: they hold rows to a common column set and merge operations as they arrive.
 */
#include "core/schema/model/template/listbuilder/listbuilder.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "absl/strings/str_join.h"
#include "core/operation/node/data/data.h"
#include "core/operation/node/filter/filter.h"
#include "core/operation/node/order/order.h"
#include "core/operation/node/value/literal/literal.h"
#include "core/schema/model/template/listbuilder/parsed.h"

namespace tessaro::listbuilder {
namespace {

class AnyBuilder final : public ListBuilder {
 public:
  void Add(const ev::Reporter&, std::any item) override { ls_.push_back(std::move(item)); }
  // ls_ is a member and the return type is std::any, so without the explicit move the whole vector
  // would be copied.
  std::any Result(const ev::Reporter&) override { return std::move(ls_); }

 private:
  std::vector<std::any> ls_;
};

class ValueBuilder final : public ListBuilder {
 public:
  explicit ValueBuilder(value::DataTypePtr elem) : elem_(std::move(elem)) {}

  void Add(const ev::Reporter& r, std::any item) override {
    // The pointer form of any_cast gives null on a mismatch instead of throwing. It matches the
    // stored type exactly, without converting between related pointer types, and a null pointer of
    // the right type is refused as well.
    const auto* v = std::any_cast<value::ValuePtr>(&item);
    if (v == nullptr || *v == nullptr) {
      r({ev::Message("expected value.Value but was %T %v", Parsed{item}, Parsed{item})});
      return;
    }
    elements_.push_back(*v);
  }
  std::any Result(const ev::Reporter&) override {
    // The list is wrapped as ValuePtr before it enters the std::any. Stored as a pointer to List,
    // it would not be found by readers that cast to ValuePtr.
    return value::ValuePtr(std::make_shared<valueliteral::List>(std::move(elements_), elem_));
  }

 private:
  value::DataTypePtr elem_;
  std::vector<value::ValuePtr> elements_;
};

class FilterBuilder final : public ListBuilder {
 public:
  void Add(const ev::Reporter& r, std::any item) override {
    const auto* f = std::any_cast<filter::FilterPtr>(&item);
    if (f == nullptr || *f == nullptr) {
      r({ev::Message("expected filter.Filter but was %T %v", Parsed{item}, Parsed{item})});
      return;
    }
    ls_.push_back(*f);
  }
  std::any Result(const ev::Reporter& r) override {
    // Also reached when Add refused every item. The empty vector is still returned, so the
    // caller's cast to the vector type succeeds.
    if (ls_.empty()) r({ev::Message("empty filter list")});
    return std::move(ls_);
  }

 private:
  std::vector<filter::FilterPtr> ls_;
};

class OrderBuilder final : public ListBuilder {
 public:
  void Add(const ev::Reporter& r, std::any item) override {
    // A non-const pointer, since the item is this call's own copy and the order can be moved out
    // of it.
    auto* o = std::any_cast<order::Order>(&item);
    if (o == nullptr) {
      r({ev::Message("expected order.Order but was %T %v", Parsed{item}, Parsed{item})});
      return;
    }
    ls_.push_back(std::move(*o));
  }
  std::any Result(const ev::Reporter& r) override {
    if (ls_.empty()) r({ev::Message("empty order list")});
    return std::move(ls_);
  }

 private:
  std::vector<order::Order> ls_;
};

// Collecting names into a set makes column order irrelevant: rows over a,b and b,a compare as
// equal. Null columns are left out.
std::set<std::string> ColumnNames(const data::ColumnSet& set) {
  std::set<std::string> names;
  for (const erm::ColumnPtr& c : set.Columns) {
    if (c != nullptr) names.insert(c->Name);
  }
  return names;
}

// " missing `a`,`b` extra `c`": what `row` lacks of `first`, then what it
// has beyond; empty when the sets are equal.
std::string AlignmentDiff(const std::set<std::string>& first, const std::set<std::string>& row) {
  std::vector<std::string> missing, extra;
  // set_difference needs sorted ranges, which std::set supplies; the names in the message come out
  // sorted for the same reason.
  std::set_difference(first.begin(), first.end(), row.begin(), row.end(), std::back_inserter(missing));
  std::set_difference(row.begin(), row.end(), first.begin(), first.end(), std::back_inserter(extra));
  std::string out;
  if (!missing.empty()) out += " missing `" + absl::StrJoin(missing, "`,`") + "`";
  if (!extra.empty()) out += " extra `" + absl::StrJoin(extra, "`,`") + "`";
  return out;
}

// The first row that is accepted fixes the columns for the rest. Empty rows_ marks that none has
// been accepted yet, so a refused first item leaves that role to the next good one.
class DataBuilder final : public ListBuilder {
 public:
  void Add(const ev::Reporter& r, std::any item) override {
    const auto* d = std::any_cast<std::shared_ptr<const data::Data>>(&item);
    if (d == nullptr || *d == nullptr || (*d)->Set == nullptr) {
      r({ev::Message("expected *data.Data but was %T %v", Parsed{item}, Parsed{item})});
      return;
    }
    const data::Data& row = **d;
    // The combined payload holds one column set for all rows and no room for
    // per-row updates: a row that carries some would lose them.
    if (!row.Updates.empty()) {
      for (const std::shared_ptr<const data::ColumnUpdate>& u : row.Updates) {
        std::string field = u != nullptr && u->Column != nullptr ? u->Column->Name : "";
        r({ev::Message("`%s_update` is not supported when several rows are given", field)});
      }
      return;
    }
    std::set<std::string> names = ColumnNames(*row.Set);
    if (rows_.empty()) {
      // Column order is taken from this row; later rows are compared by name only.
      columns_ = row.Set->Columns;
      first_col_set_ = std::move(names);
    } else if (std::string diff = AlignmentDiff(first_col_set_, names); !diff.empty()) {
      r({ev::Message("misaligned columns:%s", diff)});
      return;
    }
    rows_.push_back(row.Set->Val);
  }

  std::any Result(const ev::Reporter& r) override {
    if (rows_.empty()) {
      // The list may have had items that were all refused. Unlike the filter and order builders,
      // this one then returns an empty std::any.
      r({ev::Message("empty data list")});
      return {};
    }
    auto set = std::make_shared<const data::ColumnSet>(
        data::ColumnSet{columns_, std::make_shared<valueliteral::List>(std::move(rows_), nullptr)});
    // The update list can be empty without losing anything, because Add let no row with updates
    // through.
    return std::make_shared<const data::Data>(std::move(set), data::TableUpdate{});
  }

 private:
  std::vector<erm::ColumnPtr> columns_;
  std::set<std::string> first_col_set_;
  std::vector<value::ValuePtr> rows_;
};

class UpdateBuilder final : public ListBuilder {
 public:
  void Add(const ev::Reporter& r, std::any item) override {
    const auto* u = std::any_cast<std::shared_ptr<data::Update>>(&item);
    if (u == nullptr) {
      r({ev::Message("expected *data.Update but was %T %v", Parsed{item}, Parsed{item})});
      return;
    }
    // Merging goes into an Update created here, not into the first item's. It exists as soon as
    // one item has the right type, even if the merge below fails.
    if (update_ == nullptr) update_ = std::make_shared<data::Update>();
    // A null pointer is not filtered out beforehand; AppendUpdate answers it with an error, which
    // is reported like a duplicate set.
    if (base::Error err = update_->AppendUpdate(*u)) r({ev::Message("%v", err)});
  }

  std::any Result(const ev::Reporter& r) override {
    if (update_ == nullptr) {
      r({ev::Message("empty update list")});
      return {};
    }
    return update_;
  }

 private:
  std::shared_ptr<data::Update> update_;
};

}  // namespace

ListBuilderPtr NewAny() { return std::make_unique<AnyBuilder>(); }
ListBuilderPtr NewValue(value::DataTypePtr elem) { return std::make_unique<ValueBuilder>(std::move(elem)); }
ListBuilderPtr NewFilter() { return std::make_unique<FilterBuilder>(); }
ListBuilderPtr NewOrder() { return std::make_unique<OrderBuilder>(); }
ListBuilderPtr NewData() { return std::make_unique<DataBuilder>(); }
ListBuilderPtr NewUpdate() { return std::make_unique<UpdateBuilder>(); }

}  // namespace tessaro::listbuilder
