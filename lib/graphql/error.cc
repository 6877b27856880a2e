/*
 * Formats GraphQL errors and carries lists of them through the general base::Error. ListAsError
 * wraps a list in a private class and AsErrorList recovers it by a cast to that class, so the two
 * work as a pair.
 */
#include "lib/graphql/error.h"

namespace graphql {

std::string PathString(const Path& path) {
  std::string out;
  for (const PathElement& e : path) {
    if (const auto* name = std::get_if<std::string>(&e)) {
      // Only names take a dot, and not at the start: a, 0, b gives "a[0].b".
      if (!out.empty()) out += '.';
      out += *name;
    } else {
      out += "[" + std::to_string(std::get<int>(e)) + "]";
    }
  }
  return out;
}

Extensions& GQLError::MutableExtensions() {
  // Created on first use, so readers have to allow for a null pointer, as FileName does.
  if (!extensions) extensions = std::make_shared<Extensions>();
  return *extensions;
}

std::string GQLError::FileName() const {
  if (extensions) {
    auto it = extensions->find("file");
    if (it != extensions->end()) {
      // The pointer form of any_cast gives null for another type instead of throwing, so such an
      // entry falls back to "input".
      if (const auto* s = std::any_cast<std::string>(&it->second); s && !s->empty()) return *s;
    }
  }
  return "input";
}

std::string GQLError::Message() const {
  std::string out = FileName();
  // Only the first location is printed, as in "input:3:5: a[0].b message".
  if (!locations.empty()) {
    out += ":" + std::to_string(locations[0].line) + ":" + std::to_string(locations[0].column);
  }
  out += ": ";
  if (!path.empty()) out += PathString(path) + " ";
  out += message;
  return out;
}

std::vector<base::Error> GQLError::Causes() const {
  if (cause) return {cause};
  return {};
}

namespace {

class ListError final : public base::ErrorBase {
 public:
  explicit ListError(ErrorList errs) : errs_(std::move(errs)) {}
  std::string Message() const override {
    std::string out;
    for (const auto& e : errs_) out += e->Message() + "\n";
    return out;
  }
  std::vector<base::Error> Causes() const override {
    std::vector<base::Error> out;
    for (const auto& e : errs_) out.emplace_back(e);
    return out;
  }
  std::string_view TypeName() const override { return "gqlerror.List"; }
  const ErrorList& errors() const { return errs_; }

 private:
  ErrorList errs_;
};

}  // namespace

base::Error ListAsError(const ErrorList& errs) {
  // No errors give a default Error, not an empty list.
  if (errs.empty()) return base::Error();
  return base::Error(std::make_shared<ListError>(errs));
}

const ErrorList* AsErrorList(const base::Error& err) {
  // The result points into err and is valid only while that error lives.
  if (const auto* list = dynamic_cast<const ListError*>(err.get())) return &list->errors();
  return nullptr;
}

GQLErrorPtr ErrorAt(Location loc, std::string message) {
  auto e = std::make_shared<GQLError>(std::move(message));
  e->locations.push_back(loc);
  return e;
}

}  // namespace graphql
