#pragma once

// Printing of the system's own polymorphic kinds (graph nodes, data types,
// field sources, ...) with Go's verbs: %T prints a stable kind name such as
// "*graph.Field" (messages that users and tests read contain these names), %v
// a kind's String form when it has one and otherwise its fields, %+v the
// fields with their names, %#v the kind name with the named fields.

#include <concepts>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/format.h"

namespace tessaro::graph {

class Printable {
 public:
  virtual ~Printable() = default;
  // The name printed by %T.
  virtual std::string_view TypeName() const = 0;
  // Prints this kind under `spec` (%v, %+v, %#v, %s, %q).
  virtual void Format(base::Printer& p, const base::FormatSpec& spec) const = 0;
};

// One field of a printed record.
struct RecordField {
  std::string_view name;
  base::FormatArg value;
};

// Prints a record as Go prints a struct: %v "{a b}", %+v "{A:a B:b}", %#v
// "pkg.T{A:a, B:b}". A type name that starts with "*" is a record held by
// reference, printed "&{a b}" and "&pkg.T{A:a, B:b}".
void FormatRecord(base::Printer& p, const base::FormatSpec& spec, std::string_view type_name,
                  std::initializer_list<RecordField> fields);

// A kind with a String form: %v, %s and %q print `text`, %#v prints the record.
void FormatStringer(base::Printer& p, const base::FormatSpec& spec, const std::string& text,
                    std::string_view type_name, std::initializer_list<RecordField> fields);

template <class T>
  requires std::derived_from<T, Printable>
void GoFormat(base::Printer& p, const T& v, const base::FormatSpec& spec) {
  v.Format(p, spec);
}

template <class T>
  requires std::derived_from<T, Printable>
std::string_view GoTypeName(const T& v) {
  return v.TypeName();
}

// Shared references to printable kinds print their target; an empty
// reference prints as Go's nil.
template <class T>
  requires std::derived_from<T, Printable>
void GoFormat(base::Printer& p, const std::shared_ptr<T>& v, const base::FormatSpec& spec) {
  if (v == nullptr) {
    p.Nil(spec);
  } else {
    v->Format(p, spec);
  }
}

template <class T>
  requires std::derived_from<T, Printable>
std::string_view GoTypeName(const std::shared_ptr<T>& v) {
  return v == nullptr ? std::string_view("<nil>") : v->TypeName();
}

}  // namespace tessaro::graph
