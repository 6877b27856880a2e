#pragma once

// The GraphQL error record: message, source locations, path, extensions and an
// optional cause. It is what the language library reports (syntax, loading and
// validation errors) and the record every diagnostic of the system is built on.

#include <any>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "lib/base/error.h"

namespace graphql {

struct Location {
  int line = 0;
  int column = 0;
  friend bool operator==(const Location&, const Location&) = default;
};

// One element of a path: a field or argument name, or a list index.
using PathElement = std::variant<std::string, int>;
using Path = std::vector<PathElement>;

// "where.id[0].eq": names joined by ".", indexes in brackets.
std::string PathString(const Path& path);

// Extension values of any type, keyed by name.
using Extensions = std::map<std::string, std::any>;

class GQLError : public base::ErrorBase {
 public:
  GQLError() = default;
  explicit GQLError(std::string message) : message(std::move(message)) {}

  std::string message;
  std::vector<Location> locations;
  Path path;
  // Absent until first written.
  std::shared_ptr<Extensions> extensions;
  base::Error cause;

  // Creates the extensions map when absent.
  Extensions& MutableExtensions();
  // The extension "file" when it is a non-empty text, else "input".
  std::string FileName() const;

  // The text form: "file:line:col: path message" (location and path only when
  // present).
  std::string Message() const override;
  std::vector<base::Error> Causes() const override;
  std::string_view TypeName() const override { return "*gqlerror.Error"; }
};

using GQLErrorPtr = std::shared_ptr<GQLError>;
using ErrorList = std::vector<GQLErrorPtr>;

// A list of errors as one error value: each error's text followed by "\n";
// the errors are its causes. No error for an empty list.
base::Error ListAsError(const ErrorList& errs);
// The list of an error made by ListAsError; null for any other error, also for
// one that wraps such a list. The errors are shared with the error value.
const ErrorList* AsErrorList(const base::Error& err);

// Shorthands for errors of the language library.
GQLErrorPtr ErrorAt(Location loc, std::string message);

}  // namespace graphql
