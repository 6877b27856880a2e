#include "core/execution/response/response.h"

#include <grpcpp/support/status_code_enum.h>

#include <optional>
#include <string>

#include "core/ev/ev.h"
#include "core/execution/graph/env/env.h"
#include "lib/base/format.h"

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

result::Result After::CollectData(const request::Context& ctx, const base::Value& raw, const base::Error& err) const {
  graphql::ErrorList errs;
  if (err) errs = ev::FinalErrors(err);
  base::Value in = raw.is_null() ? base::Value::NewObject() : raw;
  base::Value shaped = in;
  if (DataType != nullptr) {
    base::Result<base::Value> r = DataType->ResolveVar(graphenv::WithPhase(ctx, graphenv::Format), in);
    if (r.ok()) {
      shaped = *r;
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
