#pragma once

// The failures of compiling and evaluating CEL expressions, as kinds callers
// can tell apart with base::As.
//
//   CompileError          the text does not compile, or its result type cannot
//                         serve the wanted type (Inner says which)
//   RuntimeError          evaluation failed; the value is only known at
//                         request time
//   UnknownError          the result depends on what the current phase does
//                         not know yet (the dry run's caller, the response)
//   WrongResultTypeError  a result of the wrong type
//   ComplexTypeError      an object or list result that does not fit its type
//
// Each is a plain value: built once, never changed.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/execution/graph/print.h"
#include "lib/base/error.h"
#include "lib/cel/types.h"
#include "lib/cel/value.h"

namespace tessaro::celutil {

// What a result was wanted as: a CEL type when compiling, a data type when
// converting a result; nothing when the producer does not know it.
using Wanted = std::variant<std::monostate, ::cel::Type, std::shared_ptr<const graph::Printable>>;
// %v of the wanted type; "<nil>" for nothing.
std::string WantedString(const Wanted& want);

class WrongResultTypeError final : public base::ErrorBase {
 public:
  WrongResultTypeError(std::optional<::cel::Type> got, Wanted want) : Got(std::move(got)), Want(std::move(want)) {}
  static base::Error New(std::optional<::cel::Type> got, Wanted want);

  // Unset when the producer does not know the result's type.
  const std::optional<::cel::Type> Got;
  const Wanted Want;

  std::string Message() const override;
  std::string_view TypeName() const override { return "celutil.WrongResultTypeError"; }
};

class ComplexTypeError final : public base::ErrorBase {
 public:
  ComplexTypeError(Wanted want, std::string message) : Want(std::move(want)), Msg(std::move(message)) {}
  static base::Error New(Wanted want, std::string message);

  const Wanted Want;
  // The field Message of the kind; Message() is the whole text.
  const std::string Msg;

  std::string Message() const override;
  std::string_view TypeName() const override { return "celutil.ComplexTypeError"; }
};

class RuntimeError final : public base::ErrorBase {
 public:
  explicit RuntimeError(base::Error inner) : Inner(std::move(inner)) {}
  static base::Error New(base::Error inner);

  const base::Error Inner;

  std::string Message() const override;
  std::vector<base::Error> Causes() const override { return {Inner}; }
  std::string_view TypeName() const override { return "celutil.RuntimeError"; }
};

class UnknownError final : public base::ErrorBase {
 public:
  // `unknown` is a CEL unknown value.
  explicit UnknownError(::cel::Value unknown) : Unknown(std::move(unknown)) {}
  static base::Error New(::cel::Value unknown);

  const ::cel::Value Unknown;

  std::string Message() const override;
  std::string_view TypeName() const override { return "celutil.UnknownError"; }

  // Whether the result waits for the signed-in user's id: some trail reads
  // auth.uid or request.auth.uid, or selects "uid" right below auth or
  // request.auth. request["auth"]["uid"] does not count: it is rooted at
  // request, which nothing marks unknown by that path.
  bool DependsOnUID() const;
};

class CompileError final : public base::ErrorBase {
 public:
  CompileError(base::Error inner, std::string expression) : Inner(std::move(inner)), Expression(std::move(expression)) {}
  static base::Error New(base::Error inner, std::string expression);

  const base::Error Inner;
  const std::string Expression;

  std::string Message() const override;
  std::vector<base::Error> Causes() const override { return {Inner}; }
  std::string_view TypeName() const override { return "celutil.CompileError"; }
};

}  // namespace tessaro::celutil
