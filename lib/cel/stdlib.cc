/*
 * Builds the declarations the type checker works from: one list of type names usable as values,
 * and one list of functions whose overloads pair an id with argument and result types. No
 * evaluation happens here; an id such as "add_int64" is the link to the code that runs, so it has
 * to match the id registered there exactly. StandardFunctions collects its entries in one local
 * vector through a small helper, writing most families out and generating comparisons and time
 * accessors from tables. The options add cross-type comparisons and the strings extension;
 * everything else is declared unconditionally.
 */
#include "lib/cel/stdlib.h"

#include "lib/cel/env.h"

namespace cel {

// Each name is declared with the type of a type, not of a value: "int" has type type(int), so an
// expression can compare type(x) with int. The element types of list and map are dyn, as the bare
// names say nothing about their contents.
std::vector<VariableDecl> StandardVariables() {
  return {
      {"bool", Type::TypeOf(Type::Bool())},
      {"bytes", Type::TypeOf(Type::Bytes())},
      {"double", Type::TypeOf(Type::Double())},
      {"int", Type::TypeOf(Type::Int())},
      {"uint", Type::TypeOf(Type::Uint())},
      {"string", Type::TypeOf(Type::String())},
      {"list", Type::TypeOf(Type::List(Type::Dyn()))},
      {"map", Type::TypeOf(Type::Map(Type::Dyn(), Type::Dyn()))},
      {"null_type", Type::TypeOf(Type::Null())},
      {"type", Type::TypeOf(Type::TypeType())},
  };
}

std::vector<FunctionDecl> StandardFunctions(const EnvOptions& options) {
  // Type parameters stand for whatever the call supplies. Within one overload each use of the same
  // parameter has to agree, which is how {A, list(A)} ties an element to its list.
  const Type A = Type::Param("A");
  const Type B = Type::Param("B");
  const Type kBool = Type::Bool();
  const Type kInt = Type::Int();
  const Type kUint = Type::Uint();
  const Type kDouble = Type::Double();
  const Type kString = Type::String();
  const Type kBytes = Type::Bytes();
  const Type kTimestamp = Type::Timestamp();
  const Type kDuration = Type::Duration();
  const Type kDyn = Type::Dyn();
  const Type kListA = Type::List(A);
  const Type kMapAB = Type::Map(A, B);
  // Short names for the two call forms: g declares f(x, y), m declares x.f(y). For a member
  // overload the first listed argument type is the receiver.
  auto g = GlobalOverload;
  auto m = MemberOverload;

  std::vector<FunctionDecl> fns;
  // Appends one function with its complete overload set. Every name is passed once, so a new
  // overload belongs in the existing call for its function rather than in a second call.
  auto fn = [&](const char* name, std::vector<OverloadDecl> overloads) {
    fns.push_back({name, std::move(overloads)});
  };

  // Logic.
  fn("!_", {g("logical_not", {kBool}, kBool)});
  fn("_&&_", {g("logical_and", {kBool, kBool}, kBool)});
  fn("_||_", {g("logical_or", {kBool, kBool}, kBool)});
  // Both branches share A and the result is A, so the type of the whole expression follows from
  // the branches.
  fn("_?_:_", {g("conditional", {kBool, A, A}, A)});
  // The leading '@' cannot occur in a CEL identifier, so this name is out of reach of source text;
  // it serves the loop conditions that macros such as all() expand to.
  fn("@not_strictly_false", {g("not_strictly_false", {kBool}, kBool)});

  // Equality and membership.
  fn("_==_", {g("equals", {A, A}, kBool)});
  fn("_!=_", {g("not_equals", {A, A}, kBool)});
  // For a map, membership tests the keys: the left operand has the key type A, and the value type
  // B plays no part.
  fn("@in", {g("in_list", {A, kListA}, kBool), g("in_map", {A, kMapAB}, kBool)});

  // Arithmetic.
  fn("-_", {g("negate_int64", {kInt}, kInt), g("negate_double", {kDouble}, kDouble)});
  // Timestamp plus duration is declared in both orders because overloads match by argument
  // position. Two timestamps cannot be added, so there is no such entry.
  fn("_+_", {
                g("add_int64", {kInt, kInt}, kInt),
                g("add_uint64", {kUint, kUint}, kUint),
                g("add_double", {kDouble, kDouble}, kDouble),
                g("add_string", {kString, kString}, kString),
                g("add_bytes", {kBytes, kBytes}, kBytes),
                g("add_list", {kListA, kListA}, kListA),
                g("add_timestamp_duration", {kTimestamp, kDuration}, kTimestamp),
                g("add_duration_timestamp", {kDuration, kTimestamp}, kTimestamp),
                g("add_duration_duration", {kDuration, kDuration}, kDuration),
            });
  // Not symmetric, unlike addition: timestamp minus timestamp gives a duration, timestamp minus
  // duration gives a timestamp, and duration minus timestamp is not declared.
  fn("_-_", {
                g("subtract_int64", {kInt, kInt}, kInt),
                g("subtract_uint64", {kUint, kUint}, kUint),
                g("subtract_double", {kDouble, kDouble}, kDouble),
                g("subtract_timestamp_timestamp", {kTimestamp, kTimestamp}, kDuration),
                g("subtract_timestamp_duration", {kTimestamp, kDuration}, kTimestamp),
                g("subtract_duration_duration", {kDuration, kDuration}, kDuration),
            });
  fn("_*_", {
                g("multiply_int64", {kInt, kInt}, kInt),
                g("multiply_uint64", {kUint, kUint}, kUint),
                g("multiply_double", {kDouble, kDouble}, kDouble),
            });
  fn("_/_", {
                g("divide_int64", {kInt, kInt}, kInt),
                g("divide_uint64", {kUint, kUint}, kUint),
                g("divide_double", {kDouble, kDouble}, kDouble),
            });
  // Integers only; a double operand has no overload here.
  fn("_%_", {g("modulo_int64", {kInt, kInt}, kInt), g("modulo_uint64", {kUint, kUint}, kUint)});

  // Ordering: the same kinds on both sides, and across the numeric kinds when
  // the option asks for it.
  struct Named {
    const char* id;
    Type type;
  };
  // The id strings become part of the generated overload ids, so changing one renames an overload
  // for all four operators.
  const Named ordered[] = {{"bool", kBool},     {"int64", kInt},         {"uint64", kUint},
                           {"double", kDouble}, {"string", kString},     {"bytes", kBytes},
                           {"timestamp", kTimestamp}, {"duration", kDuration}};
  const Named numeric[] = {{"int64", kInt}, {"uint64", kUint}, {"double", kDouble}};
  struct Op {
    const char* function;
    const char* prefix;
  };
  // Each operator gets 8 same-type overloads, and 6 more with the cross-type option (3 x 3 numeric
  // pairs less the 3 equal ones). For "_<_" these are ids such as "less_int64" and
  // "less_int64_uint64".
  for (Op op : {Op{"_<_", "less"}, Op{"_<=_", "less_equals"}, Op{"_>_", "greater"},
                Op{"_>=_", "greater_equals"}}) {
    std::vector<OverloadDecl> overloads;
    for (const Named& t : ordered) {
      overloads.push_back(g(std::string(op.prefix) + "_" + t.id, {t.type, t.type}, kBool));
    }
    if (options.cross_type_numeric_comparisons) {
      for (const Named& l : numeric) {
        for (const Named& r : numeric) {
          // Compares pointers, not text. That is enough because both entries come from the same
          // table; equal pairs were already declared by the loop above.
          if (l.id == r.id) continue;
          overloads.push_back(g(std::string(op.prefix) + "_" + l.id + "_" + r.id, {l.type, r.type}, kBool));
        }
      }
    }
    fn(op.function, std::move(overloads));
  }

  // Indexing and size.
  fn("_[_]", {g("index_list", {kListA, kInt}, A), g("index_map", {kMapAB, A}, B)});
  // size(x) and x.size() are separate overloads with separate ids: "size_string" is the global
  // form and "string_size" the member form. Both need an implementation.
  fn("size", {
                 g("size_string", {kString}, kInt),
                 g("size_bytes", {kBytes}, kInt),
                 g("size_list", {kListA}, kInt),
                 g("size_map", {kMapAB}, kInt),
                 m("string_size", {kString}, kInt),
                 m("bytes_size", {kBytes}, kInt),
                 m("list_size", {kListA}, kInt),
                 m("map_size", {kMapAB}, kInt),
             });

  // Strings.
  fn("contains", {m("contains_string", {kString, kString}, kBool)});
  fn("startsWith", {m("starts_with_string", {kString, kString}, kBool)});
  fn("endsWith", {m("ends_with_string", {kString, kString}, kBool)});
  // Available as matches(s, re) and s.matches(re), whereas the three functions above exist only as
  // members.
  fn("matches", {g("matches", {kString, kString}, kBool), m("matches_string", {kString, kString}, kBool)});

  // Conversions.
  fn("bool", {g("bool_to_bool", {kBool}, kBool), g("string_to_bool", {kString}, kBool)});
  fn("bytes", {g("bytes_to_bytes", {kBytes}, kBytes), g("string_to_bytes", {kString}, kBytes)});
  fn("double", {
                   g("double_to_double", {kDouble}, kDouble),
                   g("int64_to_double", {kInt}, kDouble),
                   g("uint64_to_double", {kUint}, kDouble),
                   g("string_to_double", {kString}, kDouble),
               });
  fn("duration", {g("duration_to_duration", {kDuration}, kDuration), g("string_to_duration", {kString}, kDuration)});
  // Accepts any type and returns dyn, so the checker forgets the static type of the argument and
  // leaves the checks to run time.
  fn("dyn", {g("to_dyn", {A}, kDyn)});
  fn("int", {
                g("int64_to_int64", {kInt}, kInt),
                g("uint64_to_int64", {kUint}, kInt),
                g("double_to_int64", {kDouble}, kInt),
                g("string_to_int64", {kString}, kInt),
                g("timestamp_to_int64", {kTimestamp}, kInt),
            });
  fn("string", {
                   g("string_to_string", {kString}, kString),
                   g("bool_to_string", {kBool}, kString),
                   g("int64_to_string", {kInt}, kString),
                   g("uint64_to_string", {kUint}, kString),
                   g("double_to_string", {kDouble}, kString),
                   g("bytes_to_string", {kBytes}, kString),
                   g("timestamp_to_string", {kTimestamp}, kString),
                   g("duration_to_string", {kDuration}, kString),
               });
  fn("timestamp", {
                      g("timestamp_to_timestamp", {kTimestamp}, kTimestamp),
                      g("string_to_timestamp", {kString}, kTimestamp),
                      g("int64_to_timestamp", {kInt}, kTimestamp),
                  });
  // The result type depends on the argument: for an int argument A is int, and the result is
  // type(int).
  fn("type", {g("type", {A}, Type::TypeOf(A))});
  fn("uint", {
                 g("uint64_to_uint64", {kUint}, kUint),
                 g("int64_to_uint64", {kInt}, kUint),
                 g("double_to_uint64", {kDouble}, kUint),
                 g("string_to_uint64", {kString}, kUint),
             });

  // Timestamp and duration accessors; the optional argument of the
  // timestamp forms is a time zone name or offset.
  struct Accessor {
    const char* function;
    const char* timestamp_id;
    const char* duration_id;  // nullptr when durations do not have it
  };
  for (Accessor a : {
           Accessor{"getFullYear", "timestamp_to_year", nullptr},
           Accessor{"getMonth", "timestamp_to_month", nullptr},
           Accessor{"getDayOfYear", "timestamp_to_day_of_year", nullptr},
           Accessor{"getDayOfMonth", "timestamp_to_day_of_month", nullptr},
           Accessor{"getDate", "timestamp_to_day_of_month_1_based", nullptr},
           Accessor{"getDayOfWeek", "timestamp_to_day_of_week", nullptr},
           Accessor{"getHours", "timestamp_to_hours", "duration_to_hours"},
           Accessor{"getMinutes", "timestamp_to_minutes", "duration_to_minutes"},
           Accessor{"getSeconds", "timestamp_to_seconds", "duration_to_seconds"},
           Accessor{"getMilliseconds", "timestamp_to_milliseconds", "duration_to_milliseconds"},
       }) {
    // The time zone form derives its id from the plain one: "timestamp_to_hours" also yields
    // "timestamp_to_hours_with_tz".
    std::vector<OverloadDecl> overloads = {
        m(a.timestamp_id, {kTimestamp}, kInt),
        m(std::string(a.timestamp_id) + "_with_tz", {kTimestamp, kString}, kInt),
    };
    // A duration has no time zone, so it gets one form at most. getHours ends up with three
    // overloads and getFullYear with two.
    if (a.duration_id) overloads.push_back(m(a.duration_id, {kDuration}, kInt));
    fn(a.function, std::move(overloads));
  }

  // With the option off these names are not declared at all. Each id below has its implementation
  // registered under the same string by AddStringsExtension, so the two lists have to change
  // together.
  if (options.strings_extension) {
    const Type kListString = Type::List(kString);
    fn("charAt", {m("string_char_at_int", {kString, kInt}, kString)});
    fn("indexOf", {m("string_index_of_string", {kString, kString}, kInt),
                   m("string_index_of_string_int", {kString, kString, kInt}, kInt)});
    fn("lastIndexOf", {m("string_last_index_of_string", {kString, kString}, kInt),
                       m("string_last_index_of_string_int", {kString, kString, kInt}, kInt)});
    fn("lowerAscii", {m("string_lower_ascii", {kString}, kString)});
    fn("upperAscii", {m("string_upper_ascii", {kString}, kString)});
    fn("replace", {m("string_replace_string_string", {kString, kString, kString}, kString),
                   m("string_replace_string_string_int", {kString, kString, kString, kInt}, kString)});
    fn("split", {m("string_split_string", {kString, kString}, kListString),
                 m("string_split_string_int", {kString, kString, kInt}, kListString)});
    fn("substring", {m("string_substring_int", {kString, kInt}, kString),
                     m("string_substring_int_int", {kString, kInt, kInt}, kString)});
    fn("trim", {m("string_trim", {kString}, kString)});
    // Declared for list(string) only; the implementation still checks each element, since a dyn
    // list can pass the checker with other contents.
    fn("join", {m("list_join", {kListString}, kString), m("list_join_string", {kListString, kString}, kString)});
    // The one global function of the extension; the dot is part of its name, not a member call.
    fn("strings.quote", {g("strings_quote", {kString}, kString)});
    // The arguments arrive as one list of dyn, which lets a single call mix kinds, as in "%s is
    // %d".format(["x", 3]).
    fn("format", {m("string_format", {kString, Type::List(kDyn)}, kString)});
    fn("reverse", {m("string_reverse", {kString}, kString)});
  }
  return fns;
}

}  // namespace cel
