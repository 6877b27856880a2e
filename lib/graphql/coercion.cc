/*
 * Checks parsed literals against GraphQL input types and reads the text of number literals.
 * CheckValue builds a Checker around the schema and the caller's callback, then starts one of two
 * recursive walks: Validate for literals in documents, or CheckArgument for directive arguments.
 * Both write the expected type and definition onto the values they check and keep the list indexes
 * that lead to the current value in indexes_. Problems go to the callback as they are found;
 * nothing is collected or returned. The walks differ in how deep they go into objects, how they
 * print values and how they choose suggestions.
 */
#include "lib/graphql/coercion.h"

#include <locale.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "lib/base/strings.h"
#include "lib/graphql/printer.h"
#include "lib/graphql/schema.h"
#include "lib/graphql/suggest.h"

namespace graphql {

bool ReadIntLiteral(std::string_view text, int64_t* out) { return base::ParseInt64(text, out); }

bool ReadFloatLiteral(std::string_view text, double* out) {
  // strtod_l needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  // Literals use "." whatever the process locale says.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  char* end = nullptr;
  // strtod_l sets errno on a range error but does not clear it on success, so an ERANGE left by an
  // earlier call has to go first.
  errno = 0;
  double d = strtod_l(s.c_str(), &end, c_locale);
  // Refuses text with no number at its start and text with something after it: "1.5x" stops at the
  // "x".
  if (end == s.c_str() || *end != '\0') return false;
  // ERANGE may be set for underflow as well, so the infinity test tells the two apart: "-1e400"
  // gives minus infinity and fails, "1e-400" gives 0 and passes.
  if (errno == ERANGE && std::isinf(d)) return false;
  *out = d;
  return true;
}

namespace {

// Whether a literal reads as plain data: every Int within 64 bits and every
// Float within the double range.
bool Readable(const Value& v) {
  int64_t i;
  double d;
  if (v.kind == ValueKind::kInt) return ReadIntLiteral(v.raw, &i);
  if (v.kind == ValueKind::kFloat) return ReadFloatLiteral(v.raw, &d);
  // A list or object is readable only if each nested literal is; a kind that is neither number nor
  // parent passes.
  for (const auto& c : v.children) {
    if (!Readable(*c.value)) return false;
  }
  return true;
}

bool IsBuiltinScalar(std::string_view name) {
  return name == "Int" || name == "Float" || name == "String" || name == "Boolean" || name == "ID";
}

std::vector<std::string> EnumValueNames(const Definition& def) {
  std::vector<std::string> names;
  names.reserve(def.enum_values.size());
  for (const auto& e : def.enum_values) names.push_back(e->name);
  return names;
}

std::vector<std::string> FieldNames(const Definition& def) {
  std::vector<std::string> names;
  names.reserve(def.fields.size());
  for (const auto& f : def.fields) names.push_back(f->name);
  return names;
}

// A Type's text without its outermost "!".
std::string NullableString(const Type& t) {
  std::string s = t.String();
  // Only the last character goes, so "[Int!]!" becomes "[Int!]".
  if (t.non_null) s.pop_back();
  return s;
}

class Checker {
 public:
  Checker(const Schema& schema, const ValueProblemFn& report) : schema_(schema), report_(report) {}

  // ---- the standard validation of literals ----

  void Validate(Value& v, const Type* type) {
    // Done before the kind is looked at, so that variables and nulls, which return early, are
    // bound too. With a null type each branch below returns without a report.
    Bind(v, type);
    switch (v.kind) {
      case ValueKind::kVariable:
        return;
      case ValueKind::kNull:
        if (type && type->non_null) Report(v, "Expected value of type \"" + type->String() + "\", found null.");
        return;
      case ValueKind::kList:
        if (!type || !type->IsList()) {
          // A single value where a list is expected is coerced to a list;
          // a list where none is expected is checked as the named type.
          if (type) ValidateLeaf(v, NullableString(*type), schema_.FindType(type->Name()));
          return;
        }
        for (size_t i = 0; i < v.children.size(); ++i) {
          // Pushed for the element's own walk and popped after it, so a problem in the second
          // element of the first inner list carries the indexes 0, 1.
          indexes_.push_back(static_cast<int>(i));
          Validate(*v.children[i].value, type->elem.get());
          indexes_.pop_back();
        }
        return;
      case ValueKind::kObject: {
        // The name is that of the innermost type, so a lone object where [Point] is expected is
        // checked as one Point.
        const Definition* def = type ? schema_.FindType(type->Name()) : nullptr;
        if (!def || def->kind != DefinitionKind::kInputObject) {
          if (type) ValidateLeaf(v, type->String(), def);
          return;
        }
        for (const auto& f : def->fields) {
          // A required field may be left out only when it has a default. One written as null
          // counts as present here and is reported by its own Validate call.
          if (f->type.non_null && !f->default_value && !v.Field(f->name)) {
            Report(v, "Field \"" + def->name + "." + f->name + "\" of required type \"" + f->type.String() +
                          "\" was not provided.");
          }
        }
        if (FindDirective(def->directives, "oneOf")) CheckOneOf(v, *def);
        for (auto& c : v.children) {
          const FieldDefinition* f = def->FindField(c.name);
          if (!f) {
            ReportField(c, "Field \"" + c.name + "\" is not defined by type \"" + def->name + "\"." +
                                        DidYouMean(ValidationSuggestionList(c.name, FieldNames(*def))));
          }
          // An unknown field is still visited, with a null type: that resets its binding and adds
          // no second report.
          Validate(*c.value, f ? &f->type : nullptr);
        }
        return;
      }
      default:
        // Again the innermost name, so 1 passes where [Int] is expected.
        if (type) ValidateLeaf(v, type->String(), schema_.FindType(type->Name()));
        return;
    }
  }

  // ---- the checks of directive arguments ----

  void CheckArgument(Value& v) {
    // A definition already set is kept; the list branch below relies on this when it hands its own
    // definition to the elements.
    if (v.expected_type && !v.definition) v.definition = schema_.FindType(v.expected_type->Name());
    const Type* type = v.expected_type;
    const Definition* def = v.definition;
    if (!type || !def) return;
    // Has to come before the return for custom scalars, so that null is refused for a type like
    // Any!. The switch below adds nothing for null, which keeps it at one report.
    if (v.kind == ValueKind::kNull && type->non_null) {
      Report(v, "Expected value of type \"" + type->String() + "\", found " + v.String() + ".");
    }
    if (def->kind == DefinitionKind::kScalar && !IsBuiltinScalar(def->name)) return;
    std::vector<std::string> candidates;
    if (def->kind == DefinitionKind::kEnum) candidates = EnumValueNames(*def);
    // Looks through nested values too. It stands after the return for custom scalars, so those
    // take numbers of any size.
    if (!Readable(v)) Mismatch(v);
    // The definition's name carries no list or "!", so a lone "x" passes where [String] is
    // expected.
    const std::string& name = def->name;
    switch (v.kind) {
      case ValueKind::kVariable:
      case ValueKind::kNull:
        return;
      case ValueKind::kInt:
        // An Int literal also serves as a Float or an ID; an enum or input object matches none of
        // these names and ends in Mismatch.
        if (name != "Int" && name != "Float" && name != "ID") Mismatch(v);
        return;
      case ValueKind::kFloat:
        if (name != "Float") Mismatch(v);
        return;
      case ValueKind::kString:
      case ValueKind::kBlockString:
        // Kept apart from Mismatch because a string's text may resemble an enum value: "BTREE" in
        // quotes leads to the suggestion BTREE.
        if (def->kind == DefinitionKind::kEnum) {
          Report(v, "Enum \"" + type->String() + "\" cannot represent non-enum value: " + v.String() + "." +
                        DidYouMean("the enum value", SuggestionList(v.raw, candidates)));
          return;
        }
        if (name != "String" && name != "ID") Mismatch(v);
        return;
      case ValueKind::kBoolean:
        if (name != "Boolean") Mismatch(v);
        return;
      case ValueKind::kEnum:
        if (def->kind != DefinitionKind::kEnum) {
          Mismatch(v);
        } else if (!def->FindEnumValue(v.raw)) {
          Report(v, "Value \"" + v.raw + "\" does not exist in \"" + type->String() + "\" enum." +
                        DidYouMean("the enum value", SuggestionList(v.raw, candidates)));
        }
        return;
      case ValueKind::kList:
        // The list is reported as a whole and its elements are not visited.
        if (!type->IsList()) {
          Mismatch(v);
          return;
        }
        for (size_t i = 0; i < v.children.size(); ++i) {
          Value& e = *v.children[i].value;
          // Elements get the type one level down but keep this value's definition, since both
          // share the innermost name: for [[Int]] it is Int at each level.
          e.expected_type = type->elem.get();
          e.definition = def;
          indexes_.push_back(static_cast<int>(i));
          CheckArgument(e);
          indexes_.pop_back();
        }
        return;
      case ValueKind::kObject:
        // The kind of the definition is not tested here. A built-in scalar has no fields, so {a:
        // 1} for String is reported as an unknown field "a" and not as a mismatch.
        for (const auto& f : def->fields) {
          if (f->type.non_null && !f->default_value && !v.Field(f->name)) {
            Report(v, "Field \"" + def->name + "." + f->name + "\" of required type \"" + f->type.String() +
                          "\" was not provided.");
          }
        }
        for (const auto& c : v.children) {
          if (!def->FindField(c.name)) {
            ReportField(c, "Field \"" + c.name + "\" is not defined by type \"" + def->name + "\"." +
                                        DidYouMean(SuggestionList(c.name, FieldNames(*def))));
          }
        }
        return;
    }
  }

 private:
  void Bind(Value& v, const Type* type) {
    // Overwrites whatever the value held, unlike CheckArgument, which keeps a definition.
    v.expected_type = type;
    v.definition = type ? schema_.FindType(type->Name()) : nullptr;
  }

  void Report(const Value& v, std::string message) {
    // The indexes are copied into the problem, while the value is passed as a pointer into the
    // caller's tree.
    report_(ValueProblem{&v, v.position, std::move(message), indexes_, nullptr});
  }

  // A problem located at an object field's name.
  void ReportField(const ChildValue& field, std::string message) {
    report_(ValueProblem{field.value.get(), field.position, std::move(message), indexes_, &field});
  }

  // The reference tooling's check of a leaf literal against the named type
  // of `type_text` (the type as printed in its messages).
  void ValidateLeaf(const Value& v, const std::string& type_text, const Definition* def) {
    // A name that the schema does not know gives no definition to check against, so the value is
    // let through.
    if (!def) return;
    const std::string printed = PrintValue(v);
    if (!def->IsLeaf()) {
      Report(v, "Expected value of type \"" + type_text + "\", found " + printed + ".");
      return;
    }
    if (def->kind == DefinitionKind::kEnum) {
      std::vector<std::string> candidates = EnumValueNames(*def);
      // Suggestions are sought for the printed value here, where CheckArgument uses the raw text.
      if (v.kind != ValueKind::kEnum) {
        Report(v, "Enum \"" + def->name + "\" cannot represent non-enum value: " + printed + "." +
                      DidYouMean("the enum value", ValidationSuggestionList(printed, candidates)));
      } else if (!def->FindEnumValue(v.raw)) {
        Report(v, "Value \"" + printed + "\" does not exist in \"" + def->name + "\" enum." +
                      DidYouMean("the enum value", ValidationSuggestionList(printed, candidates)));
      }
      return;
    }
    const std::string& name = def->name;
    const bool is_string = v.IsStringLike();
    if (name == "Int") {
      if (v.kind != ValueKind::kInt) {
        Report(v, "Int cannot represent non-integer value: " + printed);
      } else if (!FitsInt32(v.raw)) {
        Report(v, "Int cannot represent non 32-bit signed integer value: " + v.raw);
      }
    } else if (name == "Float") {
      // Int literals count as Float values, so 1 passes as well as 1.0.
      if (v.kind != ValueKind::kInt && v.kind != ValueKind::kFloat) {
        Report(v, "Float cannot represent non numeric value: " + printed);
      }
    } else if (name == "String") {
      if (!is_string) Report(v, "String cannot represent a non string value: " + printed);
    } else if (name == "Boolean") {
      if (v.kind != ValueKind::kBoolean) Report(v, "Boolean cannot represent a non boolean value: " + printed);
    } else if (name == "ID") {
      if (!is_string && v.kind != ValueKind::kInt) {
        Report(v, "ID cannot represent a non-string and non-integer value: " + printed);
      }
    }
    // Custom scalars accept any literal.
  }

  // Exactly one field, and not null.
  void CheckOneOf(const Value& v, const Definition& def) {
    // Repeated names count as one key: {a: 1, a: 2} passes, {a: 1, b: 2} does not. all_of is true
    // for an empty object, hence the separate test, which also keeps the back() and front() calls
    // below valid.
    const bool one_key = !v.children.empty() && std::all_of(v.children.begin(), v.children.end(), [&](const auto& c) {
      return c.name == v.children.front().name;
    });
    if (!one_key) {
      Report(v, "OneOf Input Object \"" + def.name + "\" must specify exactly one key.");
      return;
    }
    // With repeated names the last value written counts, as in an object.
    const Value* value = v.children.back().value.get();
    if (!value || value->IsNull()) {
      Report(v, "Field \"" + def.name + "." + v.children.front().name + "\" must be non-null.");
    }
  }

  static bool FitsInt32(const std::string& raw) {
    int64_t i = 0;
    // Text beyond 64 bits fails in the read, before the range is compared: 2147483647 fits,
    // 2147483648 does not.
    return ReadIntLiteral(raw, &i) && i >= std::numeric_limits<int32_t>::min() &&
           i <= std::numeric_limits<int32_t>::max();
  }

  // The type-mismatch report of directive arguments, chosen by the expected
  // type as printed.
  void Mismatch(const Value& v) {
    // The whole printed type is compared, so most list types reach the generic message: 1 for
    // [String!] gives "Expected value of type", while [String] is named among the String cases.
    // The expected type must be set, which CheckArgument has made sure of.
    const std::string type = v.expected_type->String();
    const std::string printed = v.String();
    std::string message;
    if (type == "ID" || type == "ID!") {
      message = "ID cannot represent a non-string and non-integer value: " + printed;
    } else if (type == "Int" || type == "Int!") {
      // The raw text decides: 99999999999999999999 is out of range, while a quoted "10" is within
      // it and so is called a non-integer.
      message = Int32OutOfRange(v.raw) ? "Int cannot represent non 32-bit signed integer value: " + printed
                                       : "Int cannot represent non-integer value: " + printed;
    } else if (type == "Float" || type == "Float!") {
      message = "Float cannot represent non numeric value: " + printed;
    } else if (type == "String" || type == "String!" || type == "[String]") {
      message = "String cannot represent a non string value: " + printed;
    } else if (type == "Boolean" || type == "Boolean!") {
      message = "Boolean cannot represent a non boolean value: " + printed;
    } else if (v.definition && v.definition->kind == DefinitionKind::kEnum) {
      message = "Enum \"" + type + "\" cannot represent non-enum value: " + printed + ".";
    } else {
      message = "Expected value of type \"" + type + "\", found " + printed + ".";
    }
    Report(v, std::move(message));
  }

  // Whether `text` is a decimal integer (optional sign) outside the 32-bit
  // range; a text that is no integer at all is not "out of range".
  static bool Int32OutOfRange(const std::string& text) {
    size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    // Empty text or a lone sign has no digits and is no integer.
    if (i == text.size()) return false;
    for (size_t k = i; k < text.size(); ++k) {
      if (text[k] < '0' || text[k] > '9') return false;
    }
    int64_t n = 0;
    std::string digits = text[0] == '+' ? text.substr(1) : text;
    // Only digits and perhaps a minus are left by now, so a failed read means a number beyond 64
    // bits.
    if (!ReadIntLiteral(digits, &n)) return true;
    return n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max();
  }

  // Held by reference, like the callback, so a Checker must not outlive the arguments of the
  // CheckValue call that made it.
  const Schema& schema_;
  const ValueProblemFn& report_;
  std::vector<int> indexes_;
};

}  // namespace

void CheckValue(const Schema& schema, Value& value, CoercionRules rules, const ValueProblemFn& report) {
  if (!value.expected_type) return;
  Checker checker(schema, report);
  if (rules == CoercionRules::kValidation) {
    // Bind stores this same type again and looks up the definition afresh.
    checker.Validate(value, value.expected_type);
  } else {
    checker.CheckArgument(value);
  }
}

}  // namespace graphql
