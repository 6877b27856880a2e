#include "absl/strings/ascii.h"
#include "lib/base/strings.h"
#include "sql/internal/sqlx/attrs.h"
#include "sql/postgres/internal/convert.h"
#include "sql/postgres/internal/postgresop/postgresop.h"
#include "sql/postgres/types.h"

namespace tessaro::postgres {

namespace {

// The spelling the catalogue uses for a formatted type: without a type
// modifier, and with the long names of the time types. The operator-class table
// is written in it.
std::string CatalogTypeName(const std::string& formatted) {
  std::string t = formatted;
  if (t.starts_with("interval")) return "interval";
  if (!t.empty() && t.back() == ')') {
    size_t open = t.rfind('(');
    if (open != std::string::npos) t = std::string(base::TrimSpace(t.substr(0, open)));
  }
  if (t == "timetz") return "time with time zone";
  if (t == "time") return "time without time zone";
  if (t == "timestamptz") return "timestamp with time zone";
  if (t == "timestamp") return "timestamp without time zone";
  return t;
}

}  // namespace

base::Result<bool> IndexOpClass::DefaultFor(const sqlschema::Index* idx, const sqlschema::IndexPart* part) const {
  if (Default && Params.empty()) return true;
  std::string method = "BTREE";
  if (auto* it = sqlx::Find<IndexType>(idx->Attrs)) method = absl::AsciiStrToUpper(base::AsAbsl(it->T));
  if (part->X != nullptr || !Params.empty() || part->C == nullptr) return false;
  const sqlschema::Type* t = part->C->Type != nullptr ? part->C->Type->Type : nullptr;
  std::string type;
  if (dynamic_cast<const ArrayType*>(t) != nullptr) {
    type = "anyarray";
  } else if (dynamic_cast<const sqlschema::EnumType*>(t) != nullptr) {
    type = "anyenum";
  } else {
    base::Result<std::string> formatted = internal::FormatType(t);
    if (!formatted.ok()) return base::Errorf("postgres: format operator-class type %T: %w", t, formatted.error());
    type = *formatted;
  }
  return postgresop::IsDefault(Name, method, type) || postgresop::IsDefault(Name, method, CatalogTypeName(type));
}

// Default is what the catalogue says of the class, not part of what the DDL
// names: a class the catalogue marks and the same class named by a
// description are one class.
bool IndexOpClass::Equal(const IndexOpClass& other) const { return Name == other.Name && Params == other.Params; }

std::string IndexOpClass::String() const {
  if (Params.empty()) return Name;
  std::vector<std::string> kv;
  for (const Param& p : Params) kv.push_back(p.N + "=" + p.V);
  return Name + "(" + base::Join(kv, ", ") + ")";
}

base::Error IndexOpClass::UnmarshalText(std::string_view text) {
  size_t open = text.find('(');
  Params.clear();
  if (open == std::string_view::npos) {
    Name = std::string(text);
    return {};
  }
  Name = std::string(text.substr(0, open));
  return parseParams(text.substr(open));
}

base::Error IndexOpClass::parseParams(std::string_view text) {
  if (text.empty()) return {};
  bool parens = text.size() >= 2 && text.front() == '(' && text.back() == ')';
  bool braces = text.size() >= 2 && text.front() == '{' && text.back() == '}';
  if (!parens && !braces) return base::Errorf("postgres: unexpected operator class parameters format: %q", text);
  for (std::string_view piece : base::Split(text.substr(1, text.size() - 2), ",")) {
    std::vector<std::string_view> kv = base::Split(base::TrimSpace(piece), "=");
    if (kv.size() == 2) Params.push_back(Param{std::string(kv[0]), std::string(kv[1])});
  }
  return {};
}

}  // namespace tessaro::postgres
