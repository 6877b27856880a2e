#pragma once

// The ownership scheme of schema descriptions.
//
// A description (a realm with its schemas, tables, columns, types, attributes
// and expressions) is a graph whose links decide everything by identity: a
// column part of an index is the very column record the table lists. So every
// record of one description is allocated in one Arena and linked by plain
// pointers; the arena frees them all together. Whoever holds a description holds
// its arena (Owned<T> below keeps both in one handle).
//
// Records are polymorphic: the closed families of the model (Type, Attr, Object,
// Expr, Clause) are marker bases, and code tells members apart by dynamic_cast.
// Every record reports the Go-style type name that messages print for %T
// ("*schema.Table", "*postgres.ArrayType").

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/format.h"

namespace tessaro::sqlschema {

class Arena;

// The root of every record of a description.
class Record {
 public:
  Record() = default;
  // A copy belongs to no arena until one adopts it; copying records is what the
  // attribute lookup (Has) does into caller-owned targets.
  Record(const Record&) {}
  Record& operator=(const Record&) { return *this; }
  virtual ~Record() = default;

  // The name printed by %T, e.g. "*schema.Column".
  virtual std::string_view TypeName() const = 0;
  // The arena that allocated this record; null for records made on the stack.
  Arena* arena() const { return arena_; }

 private:
  friend class Arena;
  Arena* arena_ = nullptr;
};

// Owns the records of one description. Not thread-safe: a description is built
// and read by one thread at a time.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  template <class T, class... Args>
  T* New(Args&&... args) {
    auto rec = std::make_unique<T>(std::forward<Args>(args)...);
    T* p = rec.get();
    static_cast<Record*>(p)->arena_ = this;
    records_.push_back(std::move(rec));
    return p;
  }
  size_t size() const { return records_.size(); }

 private:
  std::vector<std::unique_ptr<Record>> records_;
};

// A record handle that keeps the record's arena alive.
template <class T>
using Owned = std::shared_ptr<T>;

template <class T>
Owned<T> Share(std::shared_ptr<Arena> arena, T* record) {
  return Owned<T>(std::move(arena), record);
}

// The arena of `r`, which must have been allocated in one.
Arena& ArenaOf(const Record* r);

// The families. A record belongs to a family by deriving from its marker.

// The type of a column, function argument or result.
class Type : public virtual Record {};
// An attribute in some Attrs list.
class Attr : public virtual Record {};
// A database object: what Objects lists hold and Deps lists point to.
class Object : public virtual Record {};
// An SQL expression: a column default, an index part, an argument default.
class Expr : public virtual Record {};
// An extra clause carried by a change record.
class Clause : public virtual Record {};

using AttrList = std::vector<Attr*>;
using ClauseList = std::vector<Clause*>;

// %T of any record; "<nil>" for none, as Go prints a nil interface.
std::string GoTypeName(const Record* r);
void GoFormat(base::Printer& p, const Record* r, const base::FormatSpec& spec);

}  // namespace tessaro::sqlschema
