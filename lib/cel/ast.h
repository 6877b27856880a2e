#pragma once

// The expression tree of CEL, before and after type checking.
//
// Every node has an id, unique within its tree (ids are small and dense, from 1).
// Checking annotates a tree through two maps keyed by id: the type of every
// node, and for identifiers and calls the declaration they resolved to (a
// variable's full, possibly dotted name; a call's candidate overload ids). The
// interpreter plans from these maps alone, so a checked tree needs no source
// text and can be rebuilt from its serialised form.
//
// Macros are expanded by the parser: has(a.b) is a test-only select, and
// all/exists/exists_one/map/filter are comprehensions over an accumulator named
// "@result", which no source text can spell.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "lib/cel/types.h"

namespace cel {

// A literal value.
class Constant {
 public:
  enum class Kind : uint8_t { kNull, kBool, kInt, kUint, kDouble, kString, kBytes };

  Constant() = default;  // null
  static Constant Bool(bool v);
  static Constant Int(int64_t v);
  static Constant Uint(uint64_t v);
  static Constant Double(double v);
  static Constant String(std::string v);
  static Constant Bytes(std::string v);

  Kind kind() const { return kind_; }
  bool bool_value() const { return b_; }
  int64_t int_value() const { return i_; }
  uint64_t uint_value() const { return u_; }
  double double_value() const { return d_; }
  // The text of a string, the octets of bytes.
  const std::string& string_value() const { return s_; }

  friend bool operator==(const Constant& a, const Constant& b);

 private:
  Kind kind_ = Kind::kNull;
  union {
    bool b_;
    int64_t i_ = 0;
    uint64_t u_;
    double d_;
  };
  std::string s_;
};

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

// The order of the alternatives of Expr::node.
enum class ExprKind : uint8_t {
  kUnspecified,
  kConstant,
  kIdent,
  kSelect,
  kCall,
  kList,
  kMap,
  kStruct,
  kComprehension,
};

struct IdentExpr {
  // A simple name, a dotted name after checking resolved a select chain to a
  // declared variable ("a.b.c"), or a name with a leading dot (root scope).
  std::string name;
};

struct SelectExpr {
  ExprPtr operand;
  std::string field;
  // has(operand.field): tests presence instead of reading.
  bool test_only = false;
};

struct CallExpr {
  // The receiver of a receiver-style call (x.f(y)); null for global calls.
  ExprPtr target;
  // Operators use their internal names: _+_, _[_], !_, -_, _?_:_, @in, ...
  std::string function;
  std::vector<ExprPtr> args;
};

struct ListExpr {
  std::vector<ExprPtr> elements;
};

struct MapExpr {
  struct Entry {
    int64_t id = 0;
    ExprPtr key;
    ExprPtr value;
  };
  std::vector<Entry> entries;
};

// Message construction syntax: Name{field: value, ...}.
struct StructExpr {
  struct Field {
    int64_t id = 0;
    std::string name;
    ExprPtr value;
  };
  std::string type_name;
  std::vector<Field> fields;
};

// The loop every macro expands to:
//   accu = accu_init
//   for iter_var in iter_range (list elements, or map keys):
//     if !loop_condition: break
//     accu = loop_step
//   value = result
struct ComprehensionExpr {
  std::string iter_var;
  ExprPtr iter_range;
  std::string accu_var;
  ExprPtr accu_init;
  ExprPtr loop_condition;
  ExprPtr loop_step;
  ExprPtr result;
};

struct Expr {
  int64_t id = 0;
  std::variant<std::monostate, Constant, IdentExpr, SelectExpr, CallExpr, ListExpr, MapExpr, StructExpr,
               ComprehensionExpr>
      node;

  ExprKind kind() const { return static_cast<ExprKind>(node.index()); }
  template <class T>
  T* As() {
    return std::get_if<T>(&node);
  }
  template <class T>
  const T* As() const {
    return std::get_if<T>(&node);
  }

  ExprPtr Clone() const;
};

// Calls f(const Expr&) on each direct child of `e`, in source order (for
// comprehensions: range, init, condition, step, result).
template <class F>
void ForEachChild(const Expr& e, F&& f) {
  switch (e.kind()) {
    case ExprKind::kSelect:
      f(*e.As<SelectExpr>()->operand);
      break;
    case ExprKind::kCall: {
      const auto& c = *e.As<CallExpr>();
      if (c.target) f(*c.target);
      for (const auto& a : c.args) f(*a);
      break;
    }
    case ExprKind::kList:
      for (const auto& x : e.As<ListExpr>()->elements) f(*x);
      break;
    case ExprKind::kMap:
      for (const auto& entry : e.As<MapExpr>()->entries) {
        f(*entry.key);
        f(*entry.value);
      }
      break;
    case ExprKind::kStruct:
      for (const auto& field : e.As<StructExpr>()->fields) f(*field.value);
      break;
    case ExprKind::kComprehension: {
      const auto& c = *e.As<ComprehensionExpr>();
      f(*c.iter_range);
      f(*c.accu_init);
      f(*c.loop_condition);
      f(*c.loop_step);
      f(*c.result);
      break;
    }
    default:
      break;
  }
}

// Where the nodes came from in the source text.
struct SourceInfo {
  std::string description = "<input>";
  // The code point offsets at which the second, third, ... lines start.
  std::vector<int32_t> line_offsets;
  // Expression id → code point offset into the text.
  absl::flat_hash_map<int64_t, int32_t> positions;

  // The offset of a node, or -1 when unknown.
  int32_t Offset(int64_t id) const {
    auto it = positions.find(id);
    return it == positions.end() ? -1 : it->second;
  }
};

// What a node resolved to during checking. Identifiers of declared variables
// (and of type names) carry the declared name; identifiers of comprehension
// variables carry none, so a reference always means a lookup outside the
// expression. Calls carry their candidate overloads; struct constructions the
// type name.
struct Reference {
  // The declared name (dotted names included, no leading dot).
  std::string name;
  // Calls: the overloads that may apply, in declaration order. One id means
  // the overload is known statically; more mean dispatch on the argument
  // values at run time.
  std::vector<std::string> overload_ids;

  friend bool operator==(const Reference& a, const Reference& b) {
    return a.name == b.name && a.overload_ids == b.overload_ids;
  }
};

// A parsed, and possibly checked, expression.
struct Ast {
  ExprPtr root;
  SourceInfo source_info;
  // The source text; empty for a tree rebuilt from its serialised form.
  std::string source;

  bool checked = false;
  absl::flat_hash_map<int64_t, Type> type_map;
  absl::flat_hash_map<int64_t, Reference> reference_map;

  // The checked type of a node; dyn when it has none.
  const Type& GetType(int64_t id) const;
  const Reference* GetReference(int64_t id) const;
  const Type& result_type() const { return GetType(root ? root->id : 0); }

  Ast Clone() const;
};

}  // namespace cel
