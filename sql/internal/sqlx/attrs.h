#pragma once

// Attribute lookup and the comparisons the differ shares with the database
// rules: comments, check constraints, SQL bodies, and the error for a column type
// a driver cannot compare.

#include <functional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "lib/base/exit.h"
#include "lib/base/result.h"
#include "sql/schema/changes.h"

namespace tessaro::sqlx {

// The first element of exactly kind T (nulls skipped), or null.
template <class T, class List>
T* Find(const List& list) {
  for (auto* e : list) {
    if (e != nullptr && typeid(*e) == typeid(T)) return dynamic_cast<T*>(e);
  }
  return nullptr;
}

// Copies the first element of exactly the target's kind into the target and
// answers true; answers false and leaves the target (and the defaults it was
// pre-filled with) untouched when there is none.
template <class T, class List>
bool Has(const List& list, T* target) {
  if (target == nullptr) base::BrokenInvariant("target must be a non-nil pointer");
  T* found = Find<T>(list);
  if (found == nullptr) return false;
  *target = *found;
  return true;
}

// ChangeComment when one list has a comment and the other not, or the texts
// differ byte for byte.
sqlschema::ChangeKind CommentChange(const sqlschema::AttrList& from, const sqlschema::AttrList& to);

// The comment change of two attribute lists, or null. A removed comment is a
// ModifyAttr to an empty comment; texts are compared unquoted.
sqlschema::ChangePtr CommentDiff(const sqlschema::AttrList& from, const sqlschema::AttrList& to);

// Equality of two checks paired by name or expression.
using CheckEqual = std::function<bool(const sqlschema::Check* from, const sqlschema::Check* to)>;

// Drops, additions and (only through `equal`) modifications of the tables'
// checks. The skip options do not apply to them.
sqlschema::Changes CheckDiff(const sqlschema::Table* from, const sqlschema::Table* to,
                             const CheckEqual& equal = nullptr);

// A double-quoted text decoded with backslash escapes; a single-quoted one with
// its doubled quotes undone; anything else unchanged.
base::Result<std::string> Unquote(std::string_view s);

// Whether two SQL bodies differ once layout (white space, line breaks and
// semicolons at line ends) is ignored.
bool BodyDefChanged(std::string_view from, std::string_view to);

// A column type a driver cannot compare.
class UnsupportedTypeError final : public base::ErrorBase {
 public:
  explicit UnsupportedTypeError(const sqlschema::Type* t) : Type(t) {}
  const sqlschema::Type* Type;
  std::string Message() const override;
  std::string_view TypeName() const override { return "*sqlx.UnsupportedTypeError"; }
};

base::Error NewUnsupportedTypeError(const sqlschema::Type* t);

}  // namespace tessaro::sqlx
