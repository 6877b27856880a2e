// Row predicates from the operation tree's filters.

#include "core/engine/dummy/internal/internal.h"
#include "core/execution/graph/as.h"
#include "lib/base/exit.h"

namespace tessaro::dummy {

namespace {

using Built = base::Result<std::optional<MatchFunc>>;

// The kinds as %T prints them.
struct CmpKindShown {
  // Borrowed, not copied: these wrappers are built inside the Errorf call that prints them and
  // must not outlive the string they refer to.
  const std::string& kind;
};
void GoFormat(base::Printer& p, const CmpKindShown& k, const base::FormatSpec& spec) { p.String(k.kind, spec); }
// Stands in for the type name in messages: an unknown kind foo reads "unhandled CmpFilterKind:
// filter.CmpFilterKind foo".
std::string_view GoTypeName(const CmpKindShown&) { return "filter.CmpFilterKind"; }
struct StringKindShown {
  const std::string& kind;
};
void GoFormat(base::Printer& p, const StringKindShown& k, const base::FormatSpec& spec) { p.String(k.kind, spec); }
std::string_view GoTypeName(const StringKindShown&) { return "filter.StringFilterKind"; }

// A null current value fails without asking `inner`.
MatchFunc NotNull(MatchFunc inner) {
  return [inner = std::move(inner)](const base::Value& v) { return !v.is_null() && inner(v); };
}

// Builds the members of an And or Or in order. A member that rests on a missing variable and a
// member that is no condition both drop out, so the list may be shorter than filters, or empty.
// The first error of another sort ends the build.
base::Result<std::vector<MatchFunc>> MatchFuncList(const request::Context& ctx,
                                                   const std::vector<filter::FilterPtr>& filters) {
  std::vector<MatchFunc> out;
  for (const filter::FilterPtr& f : filters) {
    Built b = ToMatchFunc(ctx, f);
    if (!b.ok()) {
      if (base::Is(b.error(), graph::ErrMissing())) continue;
      return b.error();
    }
    if (b->has_value()) out.push_back(**b);
  }
  return out;
}

// A linear scan with ExactEqual. An empty list holds nothing, so In over it matches no value and
// NotIn over it matches whatever is not null.
bool Holds(const base::List& list, const base::Value& v) {
  for (const base::Value& e : list) {
    if (ExactEqual(e, v)) return true;
  }
  return false;
}

MatchFunc MatchCmpWith(const request::Context& ctx, const filter::Cmp& f, base::Value c);

// The operand is evaluated here, once, and the predicate keeps the result, so testing a row does
// not run Val again. The kind is checked first: an unknown one is an error even when the variable
// is missing too.
Built MatchCmp(const request::Context& ctx, const filter::Cmp& f) {
  using filter::CmpEq, filter::CmpNe, filter::CmpLt, filter::CmpLe, filter::CmpGt, filter::CmpGe;
  const std::string& kind = f.Kind;
  if (kind != CmpEq && kind != CmpNe && kind != CmpLt && kind != CmpLe && kind != CmpGt && kind != CmpGe) {
    return base::Errorf("unhandled CmpFilterKind: %T %v", CmpKindShown{kind}, CmpKindShown{kind});
  }
  // An absent operand counts as a missing variable, which callers turn into a dropped condition
  // instead of a failure.
  if (f.Val == nullptr) return graph::ErrMissing();
  graph::RunResult r = f.Val->Run(ctx);
  if (!r.ok()) return r.error();
  // Checked before the value is moved out of r, and at build time, so refused text fails even when
  // there are no rows to test.
  BASE_RETURN_IF_ERROR(store::CheckText(*r));
  return MatchCmpWith(ctx, f, std::move(r).value());
}

// A comparison against `c`, the value of its Val.
MatchFunc MatchCmpWith(const request::Context& ctx, const filter::Cmp& f, base::Value c) {
  using filter::CmpEq, filter::CmpNe, filter::CmpLt, filter::CmpLe, filter::CmpGt, filter::CmpGe;
  const std::string& kind = f.Kind;
  // Equality and inequality are not wrapped in NotNull, so a null current value reaches
  // ExactEqual. The ordering kinds below do not let it through.
  if (kind == CmpEq) return MatchFunc([c](const base::Value& v) { return ExactEqual(v, c); });
  if (kind == CmpNe) return MatchFunc([c](const base::Value& v) { return !ExactEqual(v, c); });
  // An ordering against null holds for no value, as in SQL.
  if (c.is_null()) return MatchFunc([](const base::Value&) { return false; });
  // Relies on the callers for a Val that is not null and a kind that is one of the six. The
  // comparator is chosen once from the operand's type, not per row.
  value::DataTypePtr type = f.Val->DataType();
  // The kind becomes the sign to look for, plus whether zero passes. For <= that is -1 with
  // or_equal set: a comparison giving -1 or 0 matches and 1 does not. The sign is tested by
  // equality, so the comparator has to return exactly -1, 0 or 1.
  int want_sign = 0;
  bool or_equal = kind == CmpLe || kind == CmpGe;
  if (kind == CmpLt || kind == CmpLe) want_sign = -1;
  if (kind == CmpGt || kind == CmpGe) want_sign = 1;
  return MatchFunc(NotNull([ctx, cmp = ComparatorOf(type), c, want_sign, or_equal](const base::Value& v) {
    // The current value goes first and the operand second; swapping them would turn < into >.
    int got = cmp(ctx, v, c);
    return got == want_sign || (or_equal && got == 0);
  }));
}

// A list operand; text the database refuses fails here as it fails there.
base::Result<graph::ListRef> ListOperand(const request::Context& ctx, const value::ValuePtr& node) {
  // A missing variable comes back as this call's error, which lets the enclosing And or Or drop
  // the whole condition.
  BASE_ASSIGN_OR_RETURN(graph::ListRef list, graph::As<graph::ListRef>(ctx, node));
  for (const base::Value& e : *list) BASE_RETURN_IF_ERROR(store::CheckText(e));
  return list;
}

Built MatchStringPattern(const request::Context& ctx, const filter::StringPattern& f) {
  const std::string& kind = f.Kind;
  if (kind == filter::StringLike || kind == filter::StringRegex || kind == filter::StringCaseInsensitiveLike ||
      kind == filter::StringCaseInsensitiveRegex) {
    // LIKE and regular expressions are left to the database. A pattern
    // whose variable the request left out is no condition, as there.
    base::Result<std::string> p = graph::As<std::string>(ctx, f.Pattern);
    // The pattern is evaluated only for its error. ErrMissing has to leave here, before the error
    // below, or an omitted variable would fail the read instead of dropping the condition.
    if (!p.ok()) return p.error();
    return base::New(
        "pattern filters (like, regex) need PostgreSQL: the in-memory database does not evaluate them; use "
        "contains, startsWith or endsWith, or connect the service to PostgreSQL");
  }
  if (kind != filter::StringContains && kind != filter::StringStartsWith && kind != filter::StringEndsWith) {
    return base::Errorf("unhandled StringPatternFilterKind: %T %v", StringKindShown{kind}, StringKindShown{kind});
  }
  BASE_ASSIGN_OR_RETURN(std::string p, graph::As<std::string>(ctx, f.Pattern));
  BASE_RETURN_IF_ERROR(store::CheckText(base::Value(p)));
  // Literal bytes: % and _ are not wildcards here.
  return MatchFunc(NotNull([ctx, &f, kind, p](const base::Value& v) {
    base::Result<std::string> s = graph::Cast<std::string>(v);
    if (!s.ok()) {
      // A predicate can only answer true or false, so a failed cast goes to Report and the value
      // counts as not matching.
      Report(ctx, base::Sprintf("matchStringPattern(%#v) failed to cast %v to string: %v", Show(&f), v, s.error()));
      return false;
    }
    if (kind == filter::StringContains) return s->find(p) != std::string::npos;
    if (kind == filter::StringStartsWith) return s->starts_with(p);
    return s->ends_with(p);
  }));
}

// Includes (every element of the list is in the value) and Excludes (none is).
Built MatchListOfList(const request::Context& ctx, const filter::Filter& f, const value::ValuePtr& list_node,
                      bool includes) {
  // Both kinds share one loop, and includes says which answer Holds must give for each listed
  // element.
  BASE_ASSIGN_OR_RETURN(graph::ListRef list, ListOperand(ctx, list_node));
  return MatchFunc(NotNull([ctx, &f, list, includes](const base::Value& v) {
    base::Result<graph::ListRef> got = graph::Cast<graph::ListRef>(v);
    if (!got.ok()) {
      Report(ctx, base::Sprintf(includes ? "matchIncludes(%#v) failed to cast %v to []any: %v"
                                         : "matchExcludes(%#v) failed to cast %v to []any: %v",
                                Show(&f), v, got.error()));
      return false;
    }
    // With list [1, 2] and value [1, 3], Includes passes 1 and fails at 2, while Excludes fails at
    // 1 already. An empty list never enters the loop, so either kind then accepts any value that
    // casts to a list.
    for (const base::Value& e : *list) {
      if (Holds(**got, e) != includes) return false;
    }
    return true;
  }));
}

// The inner predicate of a Field applied to the field's value.
MatchFunc MatchFieldWith(const request::Context& ctx, const filter::Field& f, MatchFunc inner);

Built MatchField(const request::Context& ctx, const filter::Field& f) {
  BASE_ASSIGN_OR_RETURN(std::optional<MatchFunc> inner, ToMatchFunc(ctx, f.Filter));
  // A Field over no condition is itself no condition, so the enclosing list leaves it out.
  if (!inner) return inner;
  return MatchFieldWith(ctx, f, *inner);
}

MatchFunc MatchFieldWith(const request::Context& ctx, const filter::Field& f, MatchFunc inner) {
  // A column is the row's entry: read it without going through EvalField,
  // since every row of the table is tested.
  if (const auto* col = dynamic_cast<const erm::Column*>(f.Field.get()); col != nullptr) {
    // NotNull guards the row, not the column: a null column still goes to inner, which is what
    // lets IsNull beneath a Field see it.
    return MatchFunc(NotNull([ctx, &f, name = col->Name, inner](const base::Value& v) {
      if (!v.is_object()) {
        // The cast is made only for its error text, since the value is already known not to be an
        // object.
        Report(ctx, base::Sprintf("matchField(%#v) failed to cast %v to map: %v", Show(&f), v,
                                  graph::Cast<graph::ObjectRef>(v).error()));
        return false;
      }
      return inner(store::FieldOf(v.object(), name));
    }));
  }
  // Other fields have to be evaluated against the row, which can fail; such a row is reported and
  // does not match.
  return MatchFunc(NotNull([ctx, &f, inner](const base::Value& v) {
    base::Result<graph::ObjectRef> row = graph::Cast<graph::ObjectRef>(v);
    if (!row.ok()) {
      Report(ctx, base::Sprintf("matchField(%#v) failed to cast %v to map: %v", Show(&f), v, row.error()));
      return false;
    }
    base::Result<base::Value> field = EvalField(ctx, *row, f.Field);
    if (!field.ok()) {
      Report(ctx, base::Sprintf("matchField(%#v) failed to eval field: %v", Show(&f), field.error()));
      return false;
    }
    return inner(*field);
  }));
}

// The parent's value of a ColumnEq: the row current while the predicate is
// built holds it.
base::Value ParentValue(const request::Context& ctx, const filter::ColumnEq& f) {
  // Read from ctx at the time of the call, so the parent row must be current when the predicate is
  // built.
  return store::FieldOf(CurrentRow(ctx), f.ParentColumn->Name);
}

Built MatchColumnEq(const request::Context& ctx, const filter::ColumnEq& f) {
  // Fixed for the life of the predicate: a different parent row needs a newly built one.
  base::Value p = ParentValue(ctx, f);
  return MatchFunc(NotNull([ctx, &f, p](const base::Value& v) {
    base::Result<graph::ObjectRef> row = graph::Cast<graph::ObjectRef>(v);
    if (!row.ok()) {
      Report(ctx, base::Sprintf("matchColumnEq(%#v) failed to cast %v to map: %v", Show(&f), v, row.error()));
      return false;
    }
    base::Result<base::Value> field = EvalField(ctx, *row, f.Column);
    if (!field.ok()) {
      Report(ctx, base::Sprintf("matchColumnEq(%#v) failed to eval field: %v", Show(&f), field.error()));
      return false;
    }
    return ExactEqual(*field, p);
  }));
}

Built MatchExist(const request::Context& ctx, const filter::Exist& f) {
  // Count is required. Its absence is a broken invariant, not a missing variable, so it does not
  // pass as no condition.
  if (f.Count == nullptr) base::BrokenInvariant("matchExist(%#v) without a count", Show(&f));
  BASE_ASSIGN_OR_RETURN(std::optional<MatchFunc> count, ToMatchFunc(ctx, f.Count));
  if (!count) return count;
  std::optional<MatchFunc> each;
  if (f.Filter != nullptr) {
    BASE_ASSIGN_OR_RETURN(each, ToMatchFunc(ctx, f.Filter));
    // An element filter that turns out to be no condition removes the whole Exist. Only a null
    // Filter leaves each empty, and then all elements are counted.
    if (!each) return each;
  }
  // Not wrapped in NotNull: a null list leaves n at 0 and the count is still tested, so a count =
  // 0 condition holds for it. With three elements of which two pass each, count > 1 sees 2 and
  // holds.
  return MatchFunc([&f, count = *count, each](const base::Value& v) {
    int32_t n = 0;
    if (!v.is_null()) {
      base::Result<graph::ListRef> list = graph::Cast<graph::ListRef>(v);
      if (!list.ok()) base::BrokenInvariant("matchExist(%#v) failed to cast %v to []any: %v", Show(&f), v, list.error());
      for (const base::Value& e : **list) {
        if (!each || (*each)(e)) ++n;
      }
    }
    return count(base::Value(n));
  });
}

// A condition that pins a column to one value: `column = value` (a Field of
// a column over an "=" comparison) or the join condition of a relation read
// (ColumnEq); the column's name, else none.
const erm::Column* PinnedColumn(const filter::Filter& f) {
  if (auto* x = dynamic_cast<const filter::Field*>(&f)) {
    auto* cmp = dynamic_cast<const filter::Cmp*>(x->Filter.get());
    // Other comparisons allow more than one value, so they pin nothing.
    if (cmp == nullptr || cmp->Kind != filter::CmpEq) return nullptr;
    return dynamic_cast<const erm::Column*>(x->Field.get());
  }
  if (auto* x = dynamic_cast<const filter::ColumnEq*>(&f)) return dynamic_cast<const erm::Column*>(x->Column.get());
  return nullptr;
}

// ToMatchFunc of a read's whole filter, which also gives the values that the
// filter pins: those of the pinning conditions that stand alone or as members
// of the outermost And, which every matching row meets. Each value is
// computed once, for the pin and the predicate alike.
Built ToMatchFuncPinning(const request::Context& ctx, const filter::FilterPtr& f, store::Pinned* pinned) {
  // Returned before PinnedColumn, which takes a reference and cannot be given a null filter.
  if (f == nullptr) return std::optional<MatchFunc>();
  const erm::Column* col = PinnedColumn(*f);
  if (col != nullptr) {
    if (auto* x = dynamic_cast<const filter::ColumnEq*>(f.get())) {
      base::Value p = ParentValue(ctx, *x);
      pinned->emplace(col->Name, p);
      return MatchColumnEq(ctx, *x);
    }
    // The static casts rest on PinnedColumn: it gave a column and f is no ColumnEq, so f is a
    // Field whose Filter is an "=" Cmp.
    auto* field = static_cast<const filter::Field*>(f.get());
    auto* cmp = static_cast<const filter::Cmp*>(field->Filter.get());
    if (cmp->Val == nullptr) return graph::ErrMissing();
    // Repeats the steps of MatchCmp instead of calling it, because the evaluated value is needed
    // here for the pin as well.
    graph::RunResult r = cmp->Val->Run(ctx);
    if (!r.ok()) return r.error();
    BASE_RETURN_IF_ERROR(store::CheckText(*r));
    // The pin takes its copy before the next line moves the value into the predicate.
    pinned->emplace(col->Name, *r);
    return MatchFieldWith(ctx, *field, MatchCmpWith(ctx, *cmp, std::move(r).value()));
  }
  auto* x = dynamic_cast<const filter::And*>(f.get());
  // Or, Not and the rest pin nothing: under a = 1 or b = 2, a matching row may have any a.
  if (x == nullptr) return ToMatchFunc(ctx, f);
  // As MatchFuncList: members resting on a missing variable drop out, and
  // pin nothing.
  std::vector<MatchFunc> list;
  for (const filter::FilterPtr& m : x->Filters) {
    // Pins are gathered apart and merged only once the member has given a predicate. In a = 1 and
    // b = $x with $x missing, a is pinned and b is neither pinned nor tested.
    store::Pinned mine;
    // Only a member that is itself a pinning condition takes the pinning path. A nested And goes
    // through ToMatchFunc, so its members are tested but not pinned.
    Built b = m != nullptr && PinnedColumn(*m) != nullptr ? ToMatchFuncPinning(ctx, m, &mine) : ToMatchFunc(ctx, m);
    if (!b.ok()) {
      if (base::Is(b.error(), graph::ErrMissing())) continue;
      return b.error();
    }
    if (!b->has_value()) continue;
    list.push_back(**b);
    pinned->merge(mine);
  }
  if (list.empty()) return std::optional<MatchFunc>();
  return MatchFunc([list = std::move(list)](const base::Value& v) {
    for (const MatchFunc& m : list) {
      if (!m(v)) return false;
    }
    return true;
  });
}

}  // namespace

// The filter for a read without conditions; ToFilterFunc returns it for a null filter and for one
// that drops out entirely.
bool MatchEverything(const store::Row&) { return true; }

// There are three outcomes: an error, an empty optional meaning no condition, and a predicate.
// Callers must keep the last two apart, since no condition is left out of an And or Or and not
// treated as true or false.
Built ToMatchFunc(const request::Context& ctx, const filter::FilterPtr& f) {
  if (f == nullptr) return std::optional<MatchFunc>();
  if (auto* x = dynamic_cast<const filter::And*>(f.get())) {
    BASE_ASSIGN_OR_RETURN(std::vector<MatchFunc> list, MatchFuncList(ctx, x->Filters));
    if (list.empty()) return std::optional<MatchFunc>();
    return MatchFunc([list = std::move(list)](const base::Value& v) {
      for (const MatchFunc& m : list) {
        if (!m(v)) return false;
      }
      return true;
    });
  }
  if (auto* x = dynamic_cast<const filter::Or*>(f.get())) {
    BASE_ASSIGN_OR_RETURN(std::vector<MatchFunc> list, MatchFuncList(ctx, x->Filters));
    // Without this an Or whose members all dropped out would run an empty loop and reject each
    // row. When only some drop, the rest decide: a = 1 or a missing b leaves a = 1.
    if (list.empty()) return std::optional<MatchFunc>();
    return MatchFunc([list = std::move(list)](const base::Value& v) {
      for (const MatchFunc& m : list) {
        if (m(v)) return true;
      }
      return false;
    });
  }
  if (auto* x = dynamic_cast<const filter::Not*>(f.get())) {
    BASE_ASSIGN_OR_RETURN(std::optional<MatchFunc> inner, ToMatchFunc(ctx, x->Filter));
    // Not over no condition stays no condition; negating it as if it were true would reject each
    // row.
    if (!inner) return inner;
    // Plain two-valued negation: the false that NotNull gives for a null value becomes true here.
    return MatchFunc([inner = *inner](const base::Value& v) { return !inner(v); });
  }
  if (auto* x = dynamic_cast<const filter::IsNull*>(f.get())) {
    BASE_ASSIGN_OR_RETURN(bool want, graph::As<bool>(ctx, x->Val));
    // Must see nulls itself, so it is not wrapped in NotNull. With want false it accepts the
    // values that are not null.
    return MatchFunc([want](const base::Value& v) { return v.is_null() == want; });
  }
  if (auto* x = dynamic_cast<const filter::Cmp*>(f.get())) return MatchCmp(ctx, *x);
  if (auto* x = dynamic_cast<const filter::In*>(f.get())) {
    BASE_ASSIGN_OR_RETURN(graph::ListRef list, ListOperand(ctx, x->List));
    return MatchFunc(NotNull([list](const base::Value& v) { return Holds(*list, v); }));
  }
  if (auto* x = dynamic_cast<const filter::NotIn*>(f.get())) {
    BASE_ASSIGN_OR_RETURN(graph::ListRef list, ListOperand(ctx, x->List));
    // A null value fails NotIn as it fails In, so the two are not exact opposites.
    return MatchFunc(NotNull([list](const base::Value& v) { return !Holds(*list, v); }));
  }
  if (auto* x = dynamic_cast<const filter::Includes*>(f.get())) return MatchListOfList(ctx, *x, x->List, true);
  if (auto* x = dynamic_cast<const filter::Excludes*>(f.get())) return MatchListOfList(ctx, *x, x->List, false);
  if (auto* x = dynamic_cast<const filter::StringPattern*>(f.get())) return MatchStringPattern(ctx, *x);
  if (auto* x = dynamic_cast<const filter::Field*>(f.get())) return MatchField(ctx, *x);
  if (auto* x = dynamic_cast<const filter::ColumnEq*>(f.get())) return MatchColumnEq(ctx, *x);
  if (auto* x = dynamic_cast<const filter::Exist*>(f.get())) return MatchExist(ctx, *x);
  return base::Errorf("unhandled Filter: %T %v", Show(f.get()), Show(f.get()));
}

base::Result<store::FilterFunc> ToFilterFunc(const request::Context& ctx, const filter::FilterPtr& f,
                                             store::Pinned* pinned) {
  // Pins are collected locally and handed over only together with a predicate. On an error or a
  // filter that drops out, the caller's pinned keeps what it held.
  store::Pinned mine;
  Built b = pinned != nullptr ? ToMatchFuncPinning(ctx, f, &mine) : ToMatchFunc(ctx, f);
  if (b.ok() && b->has_value() && pinned != nullptr) *pinned = std::move(mine);
  if (!b.ok()) {
    // A missing variable at the top of the tree has no enclosing list to drop it, so the read
    // becomes unconditional here.
    if (base::Is(b.error(), graph::ErrMissing())) return store::FilterFunc(MatchEverything);
    return b.error();
  }
  if (!b->has_value()) return store::FilterFunc(MatchEverything);
  // Wraps each row as a Value, since the predicates also run on columns, list elements and counts.
  // Some of them refer back into f, so the caller must keep the filter tree alive as long as this
  // function is in use.
  return store::FilterFunc([match = **b](const store::Row& row) { return match(base::Value(row)); });
}

}  // namespace tessaro::dummy
