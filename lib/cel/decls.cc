/*
 * Creates overload declarations, compares them and prints their signatures, which the environment
 * builder uses to tell a repeated declaration from a conflicting one.
 */
#include "lib/cel/decls.h"

namespace cel {

namespace {

bool MentionsTypeParam(const Type& t) {
  // Type parameters may sit deep in nested types, so the search recurses and stops at the first
  // hit.
  if (t.kind() == TypeKind::kTypeParam) return true;
  for (const Type& p : t.params()) {
    if (MentionsTypeParam(p)) return true;
  }
  return false;
}

}  // namespace

bool OverloadDecl::HasTypeParams() const {
  if (MentionsTypeParam(result)) return true;
  for (const Type& p : params) {
    if (MentionsTypeParam(p)) return true;
  }
  return false;
}

bool OverloadDecl::SameSignature(const OverloadDecl& o) const {
  return id == o.id && member == o.member && params == o.params && result == o.result;
}

std::string OverloadDecl::Signature() const {
  std::string out;
  size_t first = 0;
  if (member && !params.empty()) {
    out += params[0].ToString() + ".";
    // The receiver is already printed before the dot, so both the loop and its comma test start
    // from index 1.
    first = 1;
  }
  out += "(";
  for (size_t i = first; i < params.size(); ++i) {
    if (i > first) out += ", ";
    out += params[i].ToString();
  }
  out += ") -> " + result.ToString();
  return out;
}

OverloadDecl GlobalOverload(std::string id, std::vector<Type> params, Type result) {
  return OverloadDecl{std::move(id), std::move(params), std::move(result), false, nullptr};
}

OverloadDecl MemberOverload(std::string id, std::vector<Type> params, Type result) {
  return OverloadDecl{std::move(id), std::move(params), std::move(result), true, nullptr};
}

}  // namespace cel
