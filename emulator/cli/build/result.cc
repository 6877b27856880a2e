// The report of the build command and its JSON form.

#include <grpcpp/support/status_code_enum.h>

#include <algorithm>
#include <any>

#include "core/ev/ev.h"
#include "emulator/cli/build/build.h"
#include "lib/base/value_json.h"

namespace tessaro::build {
namespace {

// Extension values as the JSON form of the diagnostics model writes them:
// texts, numbers and booleans as such, status codes by number, warning
// levels and tags by name, workarounds as objects, model locations as their
// text. Values of any other kind have no JSON form and are left out.
std::optional<base::Value> ExtensionValue(const std::any& v) {
  // any_cast on a pointer matches the exact stored type only and gives null otherwise. That is why
  // int and int64_t each need a test, and why an enum is not caught by the int one.
  if (const auto* s = std::any_cast<std::string>(&v)) return base::Value(*s);
  if (const auto* code = std::any_cast<grpc::StatusCode>(&v)) return base::Value::Int64(static_cast<int64_t>(*code));
  if (const auto* i = std::any_cast<int>(&v)) return base::Value::Int64(*i);
  if (const auto* i = std::any_cast<int64_t>(&v)) return base::Value::Int64(*i);
  if (const auto* d = std::any_cast<double>(&v)) return base::Value::Float(*d);
  if (const auto* b = std::any_cast<bool>(&v)) return base::Value(*b);
  if (const auto* level = std::any_cast<ev::WarningLevel>(&v)) return base::Value(ev::Name(*level));
  if (const auto* tag = std::any_cast<ev::ErrorTag>(&v)) return base::Value(ev::Name(*tag));
  if (const auto* ws = std::any_cast<std::vector<ev::Workaround>>(&v)) {
    base::List list;
    for (const auto& w : *ws) list.push_back(w.ToValue());
    return base::Value(std::move(list));
  }
  if (const auto* loc = std::any_cast<std::shared_ptr<ev::ModelLocation>>(&v)) {
    // A null location falls through to the end and is left out like a value of unknown kind.
    if (*loc) return base::Value((*loc)->String());
  }
  return std::nullopt;
}

}  // namespace

// Keys are written in the order they are set: message, path, locations, extensions. Changing the
// order of these blocks changes the printed report.
base::Value ErrorValue(const graphql::GQLError& err) {
  base::Object out;
  out.Set("message", base::Value(err.message));
  if (!err.path.empty()) {
    base::List path;
    for (const auto& el : err.path) {
      if (const auto* name = std::get_if<std::string>(&el)) {
        path.push_back(base::Value(*name));
      } else {
        // A path element that is not a name is a list index, kept as a number: {"where", 1}
        // becomes ["where",1].
        path.push_back(base::Value::Int64(std::get<int>(el)));
      }
    }
    out.Set("path", base::Value(std::move(path)));
  }
  if (!err.locations.empty()) {
    base::List locs;
    for (const auto& loc : err.locations) {
      base::Object o;
      // Each number is dropped on its own, so {0, 2} becomes {"column":2}. A location with both at
      // 0 still adds an empty object.
      if (loc.line != 0) o.Set("line", base::Value::Int64(loc.line));
      if (loc.column != 0) o.Set("column", base::Value::Int64(loc.column));
      locs.push_back(base::Value(std::move(o)));
    }
    out.Set("locations", base::Value(std::move(locs)));
  }
  if (err.extensions) {
    base::Object ext;  // the map is in key order already
    for (const auto& [key, value] : *err.extensions) {
      if (std::optional<base::Value> v = ExtensionValue(value)) ext.Set(key, std::move(*v));
    }
    // Tested after conversion, so the key also disappears when the map had entries but none with a
    // JSON form.
    if (!ext.empty()) out.Set("extensions", base::Value(std::move(ext)));
  }
  return base::Value(std::move(out));
}

void SortDiagnostics(graphql::ErrorList& errs) {
  // Uppercase letters sort before lowercase ones, as bytes are compared. Stability keeps the
  // compiler's order among equal messages, so the output is repeatable.
  std::stable_sort(errs.begin(), errs.end(), [](const auto& a, const auto& b) { return a->message < b->message; });
}

base::Result<std::string> Encode(const Result& result) {
  base::Object out;
  // Without diagnostics the `errors` key is missing altogether, while `metadata` is written in
  // every case.
  if (!result.Errors.empty()) {
    base::List errors;
    for (const auto& e : result.Errors) errors.push_back(ErrorValue(*e));
    out.Set("errors", base::Value(std::move(errors)));
  }
  // A default Value prints as null and stays so when the extensions are unset. A list that is set
  // but empty would print as [].
  base::Value required;
  if (result.RequiredExtensions.has_value()) {
    base::List names;
    for (const auto& name : *result.RequiredExtensions) names.push_back(base::Value(name));
    required = base::Value(std::move(names));
  }
  // The nested objects are built from the inside out, each one moved into the next.
  base::Object postgres{{"requiredExtensions", required}};
  base::Object primary{{"postgres", base::Value(std::move(postgres))}};
  base::Object metadata{{"primaryDataSource", base::Value(std::move(primary))}};
  out.Set("metadata", base::Value(std::move(metadata)));
  return base::ToJSON(base::Value(std::move(out)), {.escape_html = true});
}

}  // namespace tessaro::build
