/*
 * Turns parsed literals into plain data by walking the Value tree. LiteralToValue recurses through
 * lists and objects, and ArgumentValues calls it for an argument definition first on the written
 * literal, then, if that gave nothing, on the default. An absent value (nullopt) is kept apart
 * from a null one, and the code that receives it decides what absence means. The first conversion
 * that fails ends the walk, and its error is returned.
 */
#include "lib/graphql/literal.h"

#include "lib/graphql/coercion.h"

namespace graphql {

namespace {

base::Error LiteralError(const Value& v, std::string message) {
  return base::Error(ErrorAtPosition(v.position, std::move(message)));
}

}  // namespace

base::Result<std::optional<base::Value>> LiteralToValue(const Value& v, const base::Object* variables) {
  using Out = std::optional<base::Value>;
  switch (v.kind) {
    case ValueKind::kVariable:
      if (variables) {
        if (const base::Value* found = variables->Find(v.raw)) return Out(*found);
      }
      // Absent, not null: ArgumentValues relies on the difference to fall back to a default.
      return Out();
    case ValueKind::kInt: {
      int64_t i = 0;
      if (!ReadIntLiteral(v.raw, &i)) {
        return LiteralError(v, "cannot read " + v.raw + " as a 64-bit integer: value out of range");
      }
      return Out(base::Value(i));
    }
    case ValueKind::kFloat: {
      double d = 0;
      if (!ReadFloatLiteral(v.raw, &d)) {
        return LiteralError(v, "cannot read " + v.raw + " as a 64-bit float: value out of range");
      }
      return Out(base::Value(d));
    }
    case ValueKind::kString:
    case ValueKind::kBlockString:
    case ValueKind::kEnum:
      return Out(base::Value(v.raw));
    case ValueKind::kBoolean:
      return Out(base::Value(v.raw == "true"));
    case ValueKind::kNull:
      return Out(base::Value());
    case ValueKind::kList: {
      base::List list;
      list.reserve(v.children.size());
      for (const auto& c : v.children) {
        BASE_ASSIGN_OR_RETURN(Out e, LiteralToValue(*c.value, variables));
        // Absent becomes null so that later elements keep their index: [$v, 1] with no value for v
        // gives [null, 1].
        list.push_back(e ? std::move(*e) : base::Value());
      }
      return Out(base::Value(std::move(list)));
    }
    case ValueKind::kObject: {
      base::Object obj;
      for (const auto& c : v.children) {
        BASE_ASSIGN_OR_RETURN(Out e, LiteralToValue(*c.value, variables));
        if (e) obj.Set(c.name, std::move(*e));
      }
      return Out(base::Value(std::move(obj)));
    }
  }
  return Out();
}

base::Result<base::Object> ArgumentValues(const ArgumentDefinitionList& definitions, const ArgumentList& arguments,
                                          const base::Object* variables) {
  base::Object out;
  for (const auto& def : definitions) {
    std::optional<base::Value> value;
    if (const Argument* a = FindArgument(arguments, def->name); a && a->value) {
      BASE_ASSIGN_OR_RETURN(value, LiteralToValue(*a->value, variables));
    }
    // A written null is a present value and keeps the default out. With a default of 1, a: null
    // gives null, while a: $v with no value for v gives 1.
    if (!value && def->default_value) {
      BASE_ASSIGN_OR_RETURN(value, LiteralToValue(*def->default_value, variables));
    }
    if (value) out.Set(def->name, std::move(*value));
  }
  return out;
}

}  // namespace graphql
