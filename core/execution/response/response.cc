#include "core/execution/response/response.h"

#include <grpcpp/support/status_code_enum.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/ev/ev.h"
#include "core/execution/graph/env/env.h"
#include "core/operation/node/value/builtin.h"
#include "lib/base/format.h"
#include "lib/base/number.h"

namespace tessaro::response {
namespace internal {
namespace {

// The printed form of an extension value when two errors are merged; texts
// and status codes (by name) are the values errors carry, numbers and
// booleans print as Go prints them. Other kinds have no text form.
std::optional<std::string> extensionText(const std::any& v) {
  if (const auto* s = std::any_cast<std::string>(&v)) return *s;
  if (const auto* code = std::any_cast<grpc::StatusCode>(&v)) return result::CodeName(*code);
  if (const auto* i = std::any_cast<int>(&v)) return base::Sprintf("%d", *i);
  if (const auto* i = std::any_cast<int64_t>(&v)) return base::Sprintf("%d", *i);
  if (const auto* d = std::any_cast<double>(&v)) return base::Sprintf("%v", *d);
  if (const auto* b = std::any_cast<bool>(&v)) return base::Sprintf("%t", *b);
  return std::nullopt;
}

}  // namespace

graphql::Extensions mergeExtensions(const std::shared_ptr<graphql::Extensions>& first,
                                    const std::shared_ptr<graphql::Extensions>& second) {
  graphql::Extensions out = first != nullptr ? *first : graphql::Extensions();
  if (second == nullptr) return out;
  for (const auto& [key, value] : *second) {
    auto it = out.find(key);
    if (it == out.end()) {
      out.emplace(key, value);
      continue;
    }
    if (key == "file") continue;
    std::optional<std::string> a = extensionText(it->second);
    std::optional<std::string> b = extensionText(value);
    // Values without a text form keep the first error's.
    if (a && b) it->second = base::Sprintf("%s\n%s", *a, *b);
  }
  return out;
}

graphql::GQLErrorPtr mergeError(const graphql::GQLError& first, const graphql::GQLError& second) {
  auto out = std::make_shared<graphql::GQLError>(first.message + "\n" + second.message);
  if (first.cause && second.cause) {
    out->cause = base::Join({first.cause, second.cause});
  } else {
    out->cause = first.cause ? first.cause : second.cause;
  }
  out->path = first.path;
  out->locations = first.locations;
  graphql::Extensions exts = mergeExtensions(first.extensions, second.extensions);
  if (!exts.empty()) out->extensions = std::make_shared<graphql::Extensions>(std::move(exts));
  return out;
}

graphql::ErrorList mergeSamePathErrors(const graphql::ErrorList& errs) {
  graphql::ErrorList out;
  for (const graphql::GQLErrorPtr& e : errs) {
    if (e->path.empty()) {
      out.push_back(e);
      continue;
    }
    bool merged = false;
    for (graphql::GQLErrorPtr& o : out) {
      if (!o->path.empty() && o->path == e->path) {
        o = mergeError(*o, *e);
        merged = true;
        break;
      }
    }
    if (!merged) out.push_back(e);
  }
  return out;
}

}  // namespace internal

namespace {

// A whole number outside the range of `type` when it is one of the integer
// scalars: PostgreSQL's own words for the conversion ("integer out of range",
// "bigint out of range"), which the in-memory engine gives for its sums too.
// Sums over a column and columns whose stored type no longer matches the
// schema (a failed migration) read such values.
std::optional<std::string> rangeMessage(const value::DataType& type, const base::Value& v) {
  const auto* scalar = dynamic_cast<const value::Scalar*>(&type);
  if (scalar == nullptr) return std::nullopt;
  const bool int32 = scalar->Name() == "Int";
  if (!int32 && scalar->Name() != "Int64") return std::nullopt;
  const char* message = int32 ? "integer out of range" : "bigint out of range";
  if (v.is_int64()) {
    int64_t n = v.int64_value();
    return int32 && (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max())
               ? std::optional<std::string>(message)
               : std::nullopt;
  }
  if (v.is_float()) {
    double d = v.float_value();
    if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
    double limit = int32 ? 2147483648.0 : 9223372036854775808.0;
    return d >= limit || d < -limit ? std::optional<std::string>(message) : std::nullopt;
  }
  if (v.is_number()) {
    // A number kept as text is one no double holds: an integer among them
    // lies beyond 2^53, so beyond both ranges.
    std::optional<base::Decimal> d = base::ParseDecimal(v.number().text);
    return d && d->integral() ? std::optional<std::string>(message) : std::nullopt;
  }
  if (v.is_string() && !int32) {
    // Numbers beyond 64 bits come as their decimal text; the scalar already
    // refused it, so digits alone mean out of range.
    std::string_view digits = v.string_value();
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return message;
    }
  }
  return std::nullopt;
}

// The fields of one root field's value that its type refuses, each reported
// once at its response path (field names, as the engines report failures
// inside lists), in the order they are met.
class Locator {
 public:
  explicit Locator(const request::Context& format) : format_(format) {}

  void Walk(const value::DataTypePtr& type, const base::Value& v, graphql::Path& path) {
    if (type == nullptr || v.is_null()) return;
    if (const auto* object = dynamic_cast<const value::Object*>(type.get()); object != nullptr && v.is_object()) {
      std::vector<std::string_view> seen;
      for (const value::ObjectEntry& e : object->Entries) {
        if (std::find(seen.begin(), seen.end(), e.Name) != seen.end()) continue;
        seen.push_back(e.Name);
        const base::Value* given = v.object()->Find(e.Name);
        if (given == nullptr) continue;
        path.emplace_back(e.Name);
        Walk(e.Type, *given, path);
        path.pop_back();
      }
      return;
    }
    if (const auto* list = dynamic_cast<const value::List*>(type.get()); list != nullptr && v.is_list()) {
      for (const base::Value& e : *v.list()) Walk(list->Elem, e, path);
      return;
    }
    base::Result<base::Value> r = type->ResolveVar(format_, v);
    if (r.ok()) return;
    std::string at = graphql::PathString(path);
    if (std::find(reported_.begin(), reported_.end(), at) != reported_.end()) return;
    reported_.push_back(std::move(at));
    if (std::optional<std::string> range = rangeMessage(*type, v)) {
      auto e = std::make_shared<graphql::GQLError>(*range);
      e->path = path;
      found_.push_back(std::move(e));
      return;
    }
    for (graphql::GQLErrorPtr& e : ev::FinalErrors(r.error())) {
      // The scalar's words ("is invalid Int: …") name no field; a reader of
      // the message alone (a log, a client that drops the path) is told
      // which one.
      const std::string* field = path.empty() ? nullptr : std::get_if<std::string>(&path.back());
      if (field != nullptr && e->message.starts_with("is invalid ")) {
        e->message = base::Sprintf("field %q %s", *field, e->message);
      }
      e->path.insert(e->path.begin(), path.begin(), path.end());
      found_.push_back(std::move(e));
    }
  }

  graphql::ErrorList& found() { return found_; }

 private:
  const request::Context& format_;
  std::vector<std::string> reported_;
  graphql::ErrorList found_;
};

// The root fields shaped one by one: a root field whose value does not shape
// is null, with an error at each field inside it that failed. The other root
// fields keep their data.
base::Value shapeEachRootField(const request::Context& format, const value::Object& type, const base::Object& in,
                               graphql::ErrorList* errs) {
  auto out = std::make_shared<base::Object>();
  std::vector<std::string_view> names;
  for (const value::ObjectEntry& e : type.Entries) {
    if (std::find(names.begin(), names.end(), e.Name) != names.end()) continue;
    names.push_back(e.Name);
    base::Object given;
    const base::Value* v = in.Find(e.Name);
    if (v != nullptr) given.Set(e.Name, *v);
    base::Result<base::Value> r = value::Object({e}).ResolveMap(format, given);
    if (r.ok()) {
      if (const base::Value* shaped = r->object()->Find(e.Name)) out->Set(e.Name, *shaped);
      continue;
    }
    out->Set(e.Name, base::Value());
    Locator locator(format);
    graphql::Path path{e.Name};
    if (v != nullptr) locator.Walk(e.Type, *v, path);
    // What no single field explains (a default that fails) is the root
    // field's own error.
    graphql::ErrorList found =
        locator.found().empty() ? ev::FinalErrors(r.error()) : std::move(locator.found());
    errs->insert(errs->end(), found.begin(), found.end());
  }
  base::Object unexpected;
  for (const auto& [key, value] : in) {
    if (std::find(names.begin(), names.end(), key) == names.end()) unexpected.Set(key, value);
  }
  if (!unexpected.empty()) {
    base::Result<base::Value> r = type.ResolveMap(format, unexpected);
    if (!r.ok()) {
      graphql::ErrorList more = ev::FinalErrors(r.error());
      errs->insert(errs->end(), more.begin(), more.end());
    }
  }
  return base::Value(std::move(out));
}

}  // namespace

result::Result After::CollectData(const request::Context& ctx, const base::Value& raw, const base::Error& err) const {
  graphql::ErrorList errs;
  if (err) errs = ev::FinalErrors(err);
  base::Value in = raw.is_null() ? base::Value::NewObject() : raw;
  base::Value shaped = in;
  if (DataType != nullptr) {
    request::Context format = graphenv::WithPhase(ctx, graphenv::Format);
    base::Result<base::Value> r = DataType->ResolveVar(format, in);
    const auto* root = dynamic_cast<const value::Object*>(DataType.get());
    if (r.ok()) {
      shaped = *r;
    } else if (root != nullptr && in.is_object()) {
      shaped = shapeEachRootField(format, *root, *in.object(), &errs);
    } else {
      graphql::ErrorList more = ev::FinalErrors(r.error());
      errs.insert(errs.end(), more.begin(), more.end());
      shaped = base::Value();
    }
  }
  if (!shaped.is_object() || shaped.object() == nullptr) {
    return result::Statusf(grpc::StatusCode::INTERNAL,
                           "expect partial data to be map[string]any, but got %T %v, actual error: %v", shaped, shaped,
                           graphql::ListAsError(errs));
  }
  result::Result out;
  out.Data = shaped.object();
  out.FeatureCounters = FeatureCounters;
  out.Errors = internal::mergeSamePathErrors(errs);
  return out;
}

}  // namespace tessaro::response
