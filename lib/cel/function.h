#pragma once

// Implementations of function overloads.
//
// A declaration (decls.h) may carry its implementation, or leave it to be
// bound later: by an environment that extends it with the same overload, or
// by the activation of one evaluation (Activation::FindFunction), which is how
// implementations that need the request of the evaluation (the system's
// uuidV4) are supplied.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "lib/cel/decls.h"
#include "lib/cel/value.h"

namespace cel {

class Activation;

struct CallContext {
  // The id of the call expression (for unknowns a function returns).
  int64_t expr_id = 0;
  const Activation* activation = nullptr;
};

class Function : public FunctionImpl {
 public:
  // `args` holds the receiver first, then the arguments. Functions are strict:
  // they are never called with errors or unknowns, which pass through the
  // call instead. A function may return an error value (Value::Error with the
  // host error) or an unknown.
  virtual Value Call(std::span<const Value> args, const CallContext& ctx) const = 0;
};

using FunctionBody = std::function<Value(std::span<const Value> args, const CallContext& ctx)>;

// A function from a callable.
std::shared_ptr<const Function> MakeFunction(FunctionBody body);

// The implementation of a standard-library or strings-extension overload id;
// nullptr for ids the library does not implement.
const Function* BuiltinFunction(std::string_view overload_id);

}  // namespace cel
