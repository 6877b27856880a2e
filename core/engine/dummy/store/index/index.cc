/*
 * Turns chosen fields of a row into one text key and uses such keys to find rows that break a
 * unique constraint, or rows that share a value. The unique index keeps one position per key and
 * fails on a second; RefIndex keeps a list of them. Both skip rows whose chosen fields are
 * entirely null. The stored positions count into the rows passed in, so they hold only as long as
 * those rows keep their places.
 */
#include "core/engine/dummy/store/index/index.h"

#include "core/ev/ev.h"
#include "lib/base/number.h"
#include "lib/base/value_json.h"

namespace tessaro::index {

namespace {

// Marks a null value inside a key that is not entirely null.
constexpr std::string_view kNullPart = "~/";

std::string ValueText(const base::Value& v) {
  switch (v.kind()) {
    case base::Value::Kind::kString:
    case base::Value::Kind::kBytes:
      return v.string_value();
    case base::Value::Kind::kFloat:
    case base::Value::Kind::kNumber:
      // Unique by the number, however it is written and whichever form holds
      // it (0 and -0 are one value).
      return base::NumberKey(v);
    case base::Value::Kind::kTimestamp:
      // Unique by instant, whatever zone the value was written in.
      return base::Timestamp{v.timestamp_value().time, 0}.RFC3339Nano();
    case base::Value::Kind::kList:
    case base::Value::Kind::kObject:
    case base::Value::Kind::kVector: {
      // Sorted keys give two objects the same text when they differ only in the order of their
      // members.
      base::Result<std::string> json = base::ToJSON(v, {.sort_keys = true});
      if (json.ok()) return *json;
      return base::Sprintf("%v", v);
    }
    case base::Value::Kind::kNull:
    case base::Value::Kind::kBool:
    case base::Value::Kind::kInt:
    case base::Value::Kind::kInt64:
    case base::Value::Kind::kDate:
    case base::Value::Kind::kUUID:
    case base::Value::Kind::kDuration:
    case base::Value::Kind::kEnum:
    case base::Value::Kind::kRemove:
      return base::Sprintf("%v", v);
  }
  return base::Sprintf("%v", v);
}

}  // namespace

Key BuildKey(const store::Row& row, const std::vector<std::string>& fields) {
  Key key;
  bool all_null = true;
  for (const std::string& f : fields) {
    const base::Value& v = store::FieldOf(row, f);
    if (v.is_null()) {
      // The null still takes part in the key, so two rows with (5, null) get equal keys and count
      // as duplicates.
      key += kNullPart;
      continue;
    }
    all_null = false;
    std::string text = ValueText(v);
    // Both forms of a number are one kind here.
    const base::Value::Kind kind = v.is_number() ? base::Value::Kind::kFloat : v.kind();
    // The string "ab" becomes its kind's letter and then "2:ab/". The length keeps ("a/b", "c")
    // and ("a", "b/c") apart, and the letter keeps the string "1" from the integer 1.
    key += static_cast<char>('a' + static_cast<int>(kind));
    key += std::to_string(text.size());
    key += ':';
    key += text;
    key += '/';
  }
  // An empty list of fields ends here too, as nothing has cleared all_null.
  if (all_null) return Key();
  return key;
}

RefIndex::RefIndex(std::vector<std::string> fields, const std::vector<store::Row>& rows) : fields_(std::move(fields)) {
  for (size_t i = 0; i < rows.size(); ++i) {
    Key k = BuildKey(rows[i], fields_);
    // Rows are read in order, so the positions under a key are ascending.
    if (!IsNull(k)) positions_[std::move(k)].push_back(i);
  }
}

base::Error UniqueViolation(const std::string& name) {
  return graphql::ListAsError(
      {ev::BuildError({ev::Message("violates SQL unique constraint: %s", name), ev::Code(grpc::StatusCode::ALREADY_EXISTS)})});
}

base::Error New(std::string name, std::vector<std::string> fields, const std::vector<store::Row>& rows, Index* out) {
  *out = Index();
  out->fields_ = std::move(fields);
  out->unique_constraint_name_ = std::move(name);
  out->values_.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    Key k = BuildKey(rows[i], out->fields_);
    if (IsNull(k)) continue;
    // emplace leaves the first row's entry alone and reports false for the second row with that
    // key; out is then only partly filled.
    if (!out->values_.emplace(std::move(k), i).second) return UniqueViolation(out->unique_constraint_name_);
  }
  return base::Error();
}

base::Error NewAll(const std::vector<store::Unique>& uniques, const std::vector<store::Row>& rows,
                   std::vector<Index>* out) {
  out->assign(uniques.size(), Index());
  for (size_t u = 0; u < uniques.size(); ++u) {
    (*out)[u].fields_ = uniques[u].Fields;
    (*out)[u].unique_constraint_name_ = uniques[u].Name;
    (*out)[u].values_.reserve(rows.size());
  }
  // Rows form the outer loop, so the earliest offending row decides which constraint is named. If
  // row 1 breaks the second constraint and row 5 the first, the second is reported.
  for (size_t i = 0; i < rows.size(); ++i) {
    for (Index& idx : *out) {
      Key k = BuildKey(rows[i], idx.fields_);
      if (IsNull(k)) continue;
      if (!idx.values_.emplace(std::move(k), i).second) return UniqueViolation(idx.unique_constraint_name_);
    }
  }
  return base::Error();
}

}  // namespace tessaro::index
