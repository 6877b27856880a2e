#pragma once

// How the engine service answers an exception that escaped an engine: the
// request gets the canned internal error (what was thrown only in its debug
// details) and the log gets the thrown value with the stack.
//
//   } catch (...) {
//     engine::internal::CaughtPanic panic("ExecuteGraphql");
//     result::Result res = panic.AsResult();
//     ...log the request...
//     panic.Log();
//   }

#include <string>
#include <string_view>

#include "core/engineapi/result/result.h"

namespace tessaro::engine::internal {

class CaughtPanic {
 public:
  // Reads what was thrown: construct it inside a catch block. `where` names
  // the entry that caught it.
  explicit CaughtPanic(std::string_view where);

  // The thrown exception's text ("unknown exception" for other values).
  const std::string& value() const { return value_; }
  // The internal-error result, "<where> panicked: <value>" in its details.
  result::Result AsResult() const;
  // Logs "<where> panic is caught: <value>" and the stack as an error.
  void Log() const;

 private:
  std::string where_;
  std::string value_;
};

}  // namespace tessaro::engine::internal
