/*
 * Names change kinds, searches and edits change lists, and applies comparison options.
 * NewDiffOptions runs the option functions over one record, whose SkipChanges samples then decide
 * by runtime type what AddOrSkip appends to a list. The Index methods look through such a list by
 * runtime type and object name, and the positions they return can be passed to RemoveIndex.
 */
#include "sql/schema/changes.h"

#include <algorithm>
#include <set>
#include <typeinfo>

namespace tessaro::sqlschema {

namespace {

struct KindName {
  ChangeKind kind;
  std::string_view name;
};

// A new enumerator needs a row here, or String prints it as a number.
constexpr KindName kKindNames[] = {
    {NoChange, "NoChange"},
    {ChangeAttr, "ChangeAttr"},
    {ChangeCharset, "ChangeCharset"},
    {ChangeCollate, "ChangeCollate"},
    {ChangeComment, "ChangeComment"},
    {ChangeNull, "ChangeNull"},
    {ChangeType, "ChangeType"},
    {ChangeDefault, "ChangeDefault"},
    {ChangeGenerated, "ChangeGenerated"},
    {ChangeUnique, "ChangeUnique"},
    {ChangeParts, "ChangeParts"},
    {ChangeColumn, "ChangeColumn"},
    {ChangeRefColumn, "ChangeRefColumn"},
    {ChangeRefTable, "ChangeRefTable"},
    {ChangeUpdateAction, "ChangeUpdateAction"},
    {ChangeDeleteAction, "ChangeDeleteAction"},
};

}  // namespace

// Matches whole values, not bits: ChangeNull | ChangeType is 16 + 32, so it gives
// "ChangeKind(48)".
std::string String(ChangeKind k) {
  for (const KindName& kn : kKindNames) {
    if (kn.kind == k) return std::string(kn.name);
  }
  return base::Sprintf("ChangeKind(%d)", static_cast<uint64_t>(k));
}

// The equality test is what makes Is(NoChange, NoChange) true, since the AND of two zeros is 0.
// For a combined c one common bit is enough.
bool Is(ChangeKind k, ChangeKind c) { return k == c || (k & c) != NoChange; }

void GoFormat(base::Printer& p, ChangeKind k, const base::FormatSpec& spec) {
  if (spec.verb == 'd') {
    p.Uint(static_cast<uint64_t>(k), spec, "schema.ChangeKind");
    return;
  }
  p.String(String(k), spec, "schema.ChangeKind");
}

// The arena is created on the first call, so a change without records of its own carries only a
// null pointer. The reference is valid as long as the change lives.
Arena& Change::Owned() {
  if (owned_ == nullptr) owned_ = std::make_unique<Arena>();
  return *owned_;
}

std::string GoTypeName(const Change* c) { return c == nullptr ? "<nil>" : std::string(c->TypeName()); }
std::string GoTypeName(const ChangePtr& c) { return GoTypeName(c.get()); }

void GoFormat(base::Printer& p, const Change* c, const base::FormatSpec& spec) {
  // TypeName is virtual and cannot be called through null, so this case must come first.
  if (c == nullptr) {
    p.Nil(spec);
    return;
  }
  p.String(c->TypeName(), spec, c->TypeName());
}

void GoFormat(base::Printer& p, const ChangePtr& c, const base::FormatSpec& spec) { GoFormat(p, c.get(), spec); }

namespace {

// The position of the first (or, with `last`, the last) change of kind C for
// which `match` holds.
template <class C, class Match>
int Find(const Changes& list, bool last, Match match) {
  int found = -1;
  for (int i = 0; i < static_cast<int>(list.size()); ++i) {
    // The cast gives null both for another kind of change and for an empty entry, so match sees
    // neither.
    auto* c = dynamic_cast<const C*>(list[i].get());
    if (c != nullptr && match(*c)) {
      // For add t, drop t, add t, a search for AddTable returns 0, or 2 with last set.
      if (!last) return i;
      found = i;
    }
  }
  return found;
}

}  // namespace

// Compares the bare table name, so tables of the same name in two schemas are not told apart. T
// must not be null in the records examined.
int Changes::IndexAddTable(std::string_view name) const {
  return Find<AddTable>(*this, false, [&](const AddTable& c) { return c.T->Name == name; });
}
int Changes::IndexDropTable(std::string_view name) const {
  return Find<DropTable>(*this, false, [&](const DropTable& c) { return c.T->Name == name; });
}
int Changes::LastIndexAddTable(std::string_view name) const {
  return Find<AddTable>(*this, true, [&](const AddTable& c) { return c.T->Name == name; });
}
int Changes::LastIndexDropTable(std::string_view name) const {
  return Find<DropTable>(*this, true, [&](const DropTable& c) { return c.T->Name == name; });
}
// Only this list is searched; column changes nested in a ModifyTable are found by calling this on
// its Changes.
int Changes::IndexAddColumn(std::string_view name) const {
  return Find<AddColumn>(*this, false, [&](const AddColumn& c) { return c.C->Name == name; });
}
int Changes::IndexDropColumn(std::string_view name) const {
  return Find<DropColumn>(*this, false, [&](const DropColumn& c) { return c.C->Name == name; });
}
int Changes::IndexModifyColumn(std::string_view name) const {
  return Find<ModifyColumn>(*this, false, [&](const ModifyColumn& c) { return c.From->Name == name; });
}
int Changes::IndexAddIndex(std::string_view name) const {
  return Find<AddIndex>(*this, false, [&](const AddIndex& c) { return c.I->Name == name; });
}
int Changes::IndexDropIndex(std::string_view name) const {
  return Find<DropIndex>(*this, false, [&](const DropIndex& c) { return c.I->Name == name; });
}

void Changes::RemoveIndex(const std::vector<int>& positions) {
  // The set makes order and duplicates harmless, and a position outside the list, such as -1 from
  // a failed search, removes nothing. Given {2, 0, 2, -1}, a list of four keeps entries 1 and 3.
  std::set<int> drop(positions.begin(), positions.end());
  Changes kept;
  for (int i = 0; i < static_cast<int>(size()); ++i) {
    if (drop.count(i) == 0) kept.push_back((*this)[i]);
  }
  swap(kept);
}

bool DiffOptions::Skipped(const Change& c) const {
  // typeid on the dereferenced sample yields its dynamic type, because Change has virtual methods.
  // Null samples are passed over, since typeid would throw on them.
  return std::any_of(SkipChanges.begin(), SkipChanges.end(),
                     [&](const ChangePtr& s) { return s != nullptr && typeid(*s) == typeid(c); });
}

// The given changes must not be null, as each is dereferenced for the check. Returns the same
// list, which allows chaining.
Changes& DiffOptions::AddOrSkip(Changes& list, std::initializer_list<ChangePtr> changes) const {
  for (const ChangePtr& c : changes) {
    if (!Skipped(*c)) list.push_back(c);
  }
  return list;
}

DiffOptions NewDiffOptions(const std::vector<DiffOption>& opts) {
  DiffOptions o;
  for (const DiffOption& opt : opts) {
    // Calling an empty std::function throws, so unset options are passed over. Later options see
    // and may override what earlier ones set.
    if (opt) opt(o);
  }
  return o;
}

// Has no equality test, unlike the ChangeKind overload, so a mode of 0 must be widened to
// InspectAll before it is asked about.
bool Is(InspectMode mode, InspectMode m) { return (static_cast<uint64_t>(mode) & static_cast<uint64_t>(m)) != 0; }

// The original error is moved into the wrapper and stays reachable through Causes().
base::Error NewNotExistError(base::Error err) { return base::Error(std::make_shared<NotExistError>(std::move(err))); }

}  // namespace tessaro::sqlschema
