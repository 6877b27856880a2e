#pragma once

// List builders: a list-valued argument is parsed item by item, and its
// builder combines the parsed items into the argument's value. The element
// template chooses the builder (its ListBuilder operation) and with it what a
// list means: a list literal of typed values (Value), plain items (Any),
// filter conditions (Filter), order keys (Order), the rows of one multi-row
// payload (Data) or one column update merged from many operations (Update).
//
// A builder belongs to one list parse: Add is called per item with the
// item's reporter (whose argument path ends with the item's index), Result
// once with the list's reporter. Items that do not fit are reported and left
// out; nothing is thrown.
//
// Parsed values travel as std::any, each kind in one form (see parsed.h).

#include <any>
#include <memory>

#include "core/ev/ev.h"
#include "core/operation/node/value/value.h"

namespace tessaro::listbuilder {

class ListBuilder {
 public:
  virtual ~ListBuilder() = default;
  virtual void Add(const ev::Reporter& r, std::any item) = 0;
  virtual std::any Result(const ev::Reporter& r) = 0;
};

using ListBuilderPtr = std::unique_ptr<ListBuilder>;

// Every item, null included; gives std::vector<std::any> (possibly empty).
ListBuilderPtr NewAny();
// Typed values ("expected value.Value but was %T %v" otherwise); gives a
// list literal of element type `elem` as value::ValuePtr (possibly empty).
ListBuilderPtr NewValue(value::DataTypePtr elem);
// Filter conditions; gives std::vector<filter::FilterPtr>, reporting "empty
// filter list" when there are none.
ListBuilderPtr NewFilter();
// Order keys (order::Order); gives std::vector<order::Order>, reporting
// "empty order list" when there are none.
ListBuilderPtr NewOrder();
// The rows of a multi-row insert; gives one std::shared_ptr<const
// data::Data> with the first row's columns and a list literal of the rows.
// Rows whose columns differ from the first row's are reported ("misaligned
// columns: missing `b` extra `c`") and dropped, as are rows that carry column
// updates, which a multi-row payload cannot hold. No row: "empty data list"
// and nothing.
ListBuilderPtr NewData();
// Column updates (std::shared_ptr<data::Update>) merged in order into one:
// "duplicate set" when two set a value. None: "empty update list" and
// nothing.
ListBuilderPtr NewUpdate();

}  // namespace tessaro::listbuilder
