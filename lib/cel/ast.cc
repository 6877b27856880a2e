/*
 * Builds, compares and deep-copies the expression tree. A literal is a kind tag plus the one
 * storage slot that belongs to that kind, and equality looks at the tag before the slot. Copying
 * recurses from a node through a visitor that rebuilds its payload and clones each child it owns,
 * keeping all ids. Because the ids survive, a whole tree can be copied by cloning the root and
 * copying the id-keyed maps as they are.
 */
#include "lib/cel/ast.h"

#include <cstring>

namespace cel {

// The factories start from a null constant and set the tag together with its slot. Numbers and
// bools share a union, so a reader must check kind() before picking an accessor.
Constant Constant::Bool(bool v) {
  Constant c;
  c.kind_ = Kind::kBool;
  c.b_ = v;
  return c;
}

Constant Constant::Int(int64_t v) {
  Constant c;
  c.kind_ = Kind::kInt;
  c.i_ = v;
  return c;
}

Constant Constant::Uint(uint64_t v) {
  Constant c;
  c.kind_ = Kind::kUint;
  c.u_ = v;
  return c;
}

Constant Constant::Double(double v) {
  Constant c;
  c.kind_ = Kind::kDouble;
  c.d_ = v;
  return c;
}

Constant Constant::String(std::string v) {
  Constant c;
  c.kind_ = Kind::kString;
  c.s_ = std::move(v);
  return c;
}

// Shares s_ with strings; the kind alone keeps the string "a" and the bytes "a" unequal.
Constant Constant::Bytes(std::string v) {
  Constant c;
  c.kind_ = Kind::kBytes;
  c.s_ = std::move(v);
  return c;
}

// Kinds must agree first, so the int 1 and the uint 1 differ here: this is identity of literals,
// not numeric equality.
bool operator==(const Constant& a, const Constant& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Constant::Kind::kNull:
      return true;
    case Constant::Kind::kBool:
      return a.b_ == b.b_;
    case Constant::Kind::kInt:
      return a.i_ == b.i_;
    case Constant::Kind::kUint:
      return a.u_ == b.u_;
    case Constant::Kind::kDouble:
      // Bitwise, so that a literal round-trips exactly (NaN and -0.0 included).
      return std::memcmp(&a.d_, &b.d_, sizeof(double)) == 0;
    case Constant::Kind::kString:
    case Constant::Kind::kBytes:
      return a.s_ == b.s_;
  }
  return false;
}

namespace {

ExprPtr CloneOrNull(const ExprPtr& e) { return e ? e->Clone() : nullptr; }

// Fills `out` with a deep copy of the visited alternative. Payloads that own children cannot be
// copied by assignment, since ExprPtr is a unique_ptr, so those are rebuilt member by member. A
// monostate leaves the new node as it was constructed, unspecified.
struct CloneVisitor {
  Expr* out;
  void operator()(const std::monostate&) const {}
  void operator()(const Constant& c) const { out->node = c; }
  void operator()(const IdentExpr& i) const { out->node = i; }
  void operator()(const SelectExpr& s) const {
    out->node = SelectExpr{CloneOrNull(s.operand), s.field, s.test_only};
  }
  void operator()(const CallExpr& c) const {
    CallExpr copy{CloneOrNull(c.target), c.function, {}};
    copy.args.reserve(c.args.size());
    for (const auto& a : c.args) copy.args.push_back(CloneOrNull(a));
    out->node = std::move(copy);
  }
  void operator()(const ListExpr& l) const {
    ListExpr copy;
    copy.elements.reserve(l.elements.size());
    for (const auto& e : l.elements) copy.elements.push_back(CloneOrNull(e));
    out->node = std::move(copy);
  }
  void operator()(const MapExpr& m) const {
    MapExpr copy;
    // Entries carry ids of their own, apart from those of key and value, and these must be kept
    // too.
    for (const auto& e : m.entries) copy.entries.push_back({e.id, CloneOrNull(e.key), CloneOrNull(e.value)});
    out->node = std::move(copy);
  }
  void operator()(const StructExpr& s) const {
    StructExpr copy{s.type_name, {}};
    for (const auto& f : s.fields) copy.fields.push_back({f.id, f.name, CloneOrNull(f.value)});
    out->node = std::move(copy);
  }
  void operator()(const ComprehensionExpr& c) const {
    out->node = ComprehensionExpr{c.iter_var,           CloneOrNull(c.iter_range),     c.accu_var,
                                  CloneOrNull(c.accu_init), CloneOrNull(c.loop_condition),
                                  CloneOrNull(c.loop_step), CloneOrNull(c.result)};
  }
};

}  // namespace

ExprPtr Expr::Clone() const {
  auto out = std::make_unique<Expr>();
  out->id = id;
  std::visit(CloneVisitor{out.get()}, node);
  return out;
}

const Type& Ast::GetType(int64_t id) const {
  // Allocated once and not freed, so the returned reference stays valid even during static
  // destruction.
  static const Type* dyn = new Type();
  auto it = type_map.find(id);
  return it == type_map.end() ? *dyn : it->second;
}

const Reference* Ast::GetReference(int64_t id) const {
  auto it = reference_map.find(id);
  return it == reference_map.end() ? nullptr : &it->second;
}

Ast Ast::Clone() const {
  Ast out;
  out.root = root ? root->Clone() : nullptr;
  out.source_info = source_info;
  out.source = source;
  out.checked = checked;
  out.type_map = type_map;
  out.reference_map = reference_map;
  return out;
}

}  // namespace cel
