/*
 * Builds the error kinds of CEL expressions and words their messages. Each New wraps a freshly
 * made object in a base::Error, and Message composes its text on demand from the stored fields,
 * with WantedString shared by the two kinds that carry a wanted type. UnknownError can also be
 * asked whether the missing value is the user's id.
 */
#include "core/cel/util/errors.h"

#include "lib/base/format.h"

namespace tessaro::celutil {

std::string WantedString(const Wanted& want) {
  if (const ::cel::Type* t = std::get_if<::cel::Type>(&want)) return t->ToString();
  if (const auto* p = std::get_if<std::shared_ptr<const graph::Printable>>(&want)) return base::Sprintf("%v", *p);
  // Reached when the variant holds std::monostate, meaning that the wanted type is not known.
  return "<nil>";
}

base::Error WrongResultTypeError::New(std::optional<::cel::Type> got, Wanted want) {
  return base::Error(std::make_shared<WrongResultTypeError>(std::move(got), std::move(want)));
}

std::string WrongResultTypeError::Message() const {
  return base::Sprintf("result is unexpected type (got %s; want a type compatible with %s)",
                       Got ? Got->ToString() : "<nil>", WantedString(Want));
}

base::Error ComplexTypeError::New(Wanted want, std::string message) {
  return base::Error(std::make_shared<ComplexTypeError>(std::move(want), std::move(message)));
}

std::string ComplexTypeError::Message() const {
  return base::Sprintf("failed to resolve complex type-- %s (expected object to match %s)", Msg, WantedString(Want));
}

base::Error RuntimeError::New(base::Error inner) { return base::Error(std::make_shared<RuntimeError>(std::move(inner))); }

// The inner text is repeated here for readers; code finds the inner error itself through Causes.
std::string RuntimeError::Message() const { return base::Sprintf("error during expression evaluation: %v", Inner); }

base::Error UnknownError::New(::cel::Value unknown) {
  return base::Error(std::make_shared<UnknownError>(std::move(unknown)));
}

std::string UnknownError::Message() const {
  return base::Sprintf("unknown result due to %s", Unknown.is_unknown() ? ::cel::UnknownString(Unknown.unknown()) : "");
}

bool UnknownError::DependsOnUID() const {
  // The entries below exist only for an unknown value, so any other kind answers no at once.
  if (!Unknown.is_unknown()) return false;
  for (const auto& entry : Unknown.unknown().entries) {
    for (const ::cel::AttributeTrail& t : entry.trails) {
      if (t.variable == "auth.uid" || t.variable == "request.auth.uid") return true;
      // Only the first qualifier is examined: auth followed by uid and x counts, auth with no
      // qualifier does not. The kind is tested before string_value is read.
      if ((t.variable == "auth" || t.variable == "request.auth") && !t.qualifiers.empty() &&
          t.qualifiers[0].kind() == ::cel::Qualifier::Kind::kString && t.qualifiers[0].string_value() == "uid") {
        return true;
      }
    }
  }
  return false;
}

base::Error CompileError::New(base::Error inner, std::string expression) {
  return base::Error(std::make_shared<CompileError>(std::move(inner), std::move(expression)));
}

std::string CompileError::Message() const {
  return base::Sprintf("invalid expression (\"%s\"): %v", Expression, Inner);
}

}  // namespace tessaro::celutil
