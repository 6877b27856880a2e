#pragma once

// A reference to an operation variable.

#include <string>
#include <string_view>

#include "core/operation/node/value/value.h"

namespace tessaro::variable {

// The variable Name (without "$") of the request, typed Type. A variable the
// request does not hold is missing (graph::ErrMissing()), not null.
class Variable final : public value::Value {
 public:
  static constexpr std::string_view kGoTypeName = "*variable.Variable";
  Variable(std::string name, value::DataTypePtr type) : Name(std::move(name)), Type(std::move(type)) {}

  const std::string Name;
  const value::DataTypePtr Type;

  value::DataTypePtr DataType() const override { return Type; }
  graph::RunResult Run(const request::Context& ctx) const override;
  // "$" followed by Name.
  std::string String() const { return "$" + Name; }
  std::string_view TypeName() const override { return kGoTypeName; }
  void Format(base::Printer& p, const base::FormatSpec& spec) const override;
};

}  // namespace tessaro::variable
