/*
 * Builds an engine service over a memory store or over PostgreSQL, runs operations on it as an
 * administrator, and turns the results into text that can be compared. A Side is made by Memory or
 * Postgres, which return it only once the sources have been loaded without errors. Run and
 * RunGraphql then share one request builder. Their results go through Compared, which may sort
 * lists and then calls Canonical. WithoutHiddenCauses takes the texts of both sides, so it comes
 * last, after PostgreSQL's text is known.
 */
#include "tests/engines/engines.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "absl/time/time.h"
#include "core/cel/env/env.h"
#include "core/engine/dummy/datasource.h"
#include "core/engine/dummy/store/memory/memory.h"
#include "core/engine/sql/sql.h"
#include "core/engineapi/env/pgdb/pgdb.h"
#include "core/engineapi/env/preview/preview.h"
#include "core/ev/exts/exts.h"
#include "core/plan/step/graph/init/init.h"
#include "core/schema/compiler.h"
#include "core/schema/migrate/force/force.h"
#include "lib/base/format.h"
#include "lib/base/number.h"
#include "lib/base/value_json.h"

namespace tessaro::enginestest {

std::shared_ptr<engineenv::Env> Env(std::shared_ptr<engineenv::DB> db, std::string schema) {
  celenv::Init();
  stepgraphinit::Init();
  engineenv::Builder b;
  b.DB = std::move(db);
  b.SchemaName = std::move(schema);
  b.Previews.Set(std::string(preview::kGqlErrorDebugDetails), true);
  return b.Build();
}

namespace {

// The update's diagnostics as one error; none when it has none.
base::Error updateErrors(const ev::ErrorsAndWarnings& diag) {
  if (!diag.HasErrors()) return base::Error();
  return base::Errorf("update failed: %s", diag.Error());
}

}  // namespace

// The null database is what makes this side an in-memory one. Each call makes a new Store, so two
// memory sides share no data.
base::Result<Side> Side::Memory(const source::Service& sources) {
  Side s{"memory", engine::New(Env(nullptr, "public"),
                               dummyengine::NewDataSource(std::make_shared<memory::Store>()))};
  BASE_RETURN_IF_ERROR(updateErrors(s.service->UpdateResources({}, sources)));
  return s;
}

base::Result<Side> Side::Postgres(std::shared_ptr<pg::Pool> pool, std::string schema,
                                  const source::Service& sources) {
  Side s{"postgres", engine::New(Env(pgdb::New(std::move(pool)), std::move(schema)), sqlengine::NewDataSource())};
  // The schema first, so that its model can be migrated before the
  // connectors' executors ever prepare a statement.
  source::Service schema_only;
  schema_only.Schema = sources.Schema;
  BASE_RETURN_IF_ERROR(updateErrors(s.service->UpdateResources({}, schema_only)));
  std::shared_ptr<const compiler::Schema> compiled = s.service->Schema();
  // An update without errors is not taken as proof of a model: both pointers are checked here
  // because the migration below dereferences them.
  if (compiled == nullptr || compiled->Model == nullptr) return base::New("the schema did not compile");
  BASE_RETURN_IF_ERROR(force::Migrate(migrate::Context{}, *compiled->Model));
  // The second update passes the full sources, schema included, now that the tables exist for the
  // connectors to be prepared against.
  BASE_RETURN_IF_ERROR(updateErrors(s.service->UpdateResources({}, sources)));
  return s;
}

base::Timestamp RequestTime() { return *base::ParseRFC3339("2024-06-01T12:00:00Z"); }

namespace {

// Builds a new request on every call. The time override gives both engines the same clock, so
// values derived from the request time can be compared.
std::shared_ptr<request::Request> adminRequest(const std::string& operation, base::Object variables,
                                               std::string_view method) {
  auto req = std::make_shared<request::Request>();
  req->OperationName = operation;
  req->Method = std::string(method);
  req->Auth = request::AdminAuth();
  req->Variables = std::move(variables);
  req->TestOnlyTimeOverride = RequestTime();
  return req;
}

}  // namespace

result::Result Side::Run(const std::string& connector, const std::string& operation, base::Object variables,
                         std::string_view method) const {
  // An empty method means a query; a mutation has to pass request::ExecuteMutation itself, since
  // nothing here looks up the operation's type.
  return service->ExecuteOperation(
      {}, connector, adminRequest(operation, std::move(variables), method.empty() ? request::ExecuteQuery : method));
}

result::Result Side::RunGraphql(const std::string& query, const std::string& operation,
                                base::Object variables) const {
  return service->ExecuteGraphql({}, query, adminRequest(operation, std::move(variables), request::ExecuteGraphql))
      .first;
}

namespace {

// Appends to `out` and recurses through vectors, lists and objects, handing `digits` down
// unchanged. Only the float branch reads `digits`: integers and decimals are written in full
// whatever it is.
void appendCanonical(std::string* out, const base::Value& v, int digits) {
  switch (v.kind()) {
    case base::Value::Kind::kInt:
      *out += std::to_string(v.int_value());
      return;
    case base::Value::Kind::kInt64:
      *out += std::to_string(v.int64_value());
      return;
    // With `digits` 0 a whole float is written as an integer, so 3.0 gives 3, as kInt 3 does, and
    // -0.0 gives 0. The bound 9e15 lies below 2^53, where a double holds every integer exactly,
    // and well inside int64_t, so the cast loses nothing. Other values go to JSONNumber.
    case base::Value::Kind::kFloat: {
      double d = v.float_value();
      // JSON has no literal for NaN or the infinities, so they become quoted strings. They are
      // tested first, which keeps them from the number formatting below.
      if (std::isnan(d)) {
        *out += "\"NaN\"";
      } else if (std::isinf(d)) {
        *out += d > 0 ? "\"Infinity\"" : "\"-Infinity\"";
      } else if (digits > 0) {
        char buf[40];
        // Rounds to significant digits, not decimal places: with `digits` 3, 1234.5 becomes
        // 1.23e+03. The buffer holds 39 characters and the terminator, enough for any double up to
        // 32 digits.
        std::snprintf(buf, sizeof buf, "%.*g", digits, d);
        *out += buf;
      } else if (d == std::trunc(d) && std::fabs(d) < 9e15) {
        // Whole numbers print alike whatever kind carried them.
        *out += std::to_string(static_cast<int64_t>(d));
      } else {
        *out += base::JSONNumber(d);
      }
      return;
    }
    case base::Value::Kind::kNumber:
      // Digit for digit, by the decimal: jsonb may write it otherwise.
      *out += base::ParseDecimal(v.number().text)->Canonical();
      return;
    case base::Value::Kind::kVector: {
      *out += "[";
      const auto& vec = *v.vector();
      for (size_t i = 0; i < vec.size(); ++i) {
        if (i > 0) *out += ",";
        appendCanonical(out, base::Value(vec[i]), digits);
      }
      *out += "]";
      return;
    }
    case base::Value::Kind::kList: {
      *out += "[";
      bool first = true;
      for (const base::Value& e : *v.list()) {
        if (!first) *out += ",";
        first = false;
        appendCanonical(out, e, digits);
      }
      *out += "]";
      return;
    }
    case base::Value::Kind::kObject: {
      // Sorts pointers to the entries, so the object itself keeps its order and no value is
      // copied. The pointers are good only while `v` keeps the object alive.
      std::vector<const base::Object::Entry*> entries;
      for (const auto& e : *v.object()) entries.push_back(&e);
      std::stable_sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
      *out += "{";
      bool first = true;
      for (const auto* e : entries) {
        if (!first) *out += ",";
        first = false;
        base::AppendJSONString(out, e->first);
        *out += ":";
        appendCanonical(out, e->second, digits);
      }
      *out += "}";
      return;
    }
    case base::Value::Kind::kNull:
    case base::Value::Kind::kBool:
    case base::Value::Kind::kString:
    case base::Value::Kind::kBytes:
    case base::Value::Kind::kTimestamp:
    case base::Value::Kind::kDate:
    case base::Value::Kind::kUUID:
    case base::Value::Kind::kDuration:
    case base::Value::Kind::kEnum:
    case base::Value::Kind::kRemove: {
      // A value that cannot be written as JSON becomes its type name in angle brackets. That is
      // not JSON, but the text is still usable for comparison.
      base::Result<std::string> text = base::ToJSON(v);
      *out += text.ok() ? *text : "<" + v.TypeName() + ">";
      return;
    }
  }
}

}  // namespace

std::string CanonicalJSON(const base::Value& v, int digits) {
  std::string out;
  appendCanonical(&out, v, digits);
  return out;
}

std::string Canonical(const result::Result& r, int digits) {
  std::string out = r.Data == nullptr ? "null" : CanonicalJSON(base::Value(r.Data), digits);
  for (const graphql::GQLErrorPtr& err : r.Errors) {
    // Errors keep the order the result has them in, so the same errors in another order give a
    // different text. Each one starts on a new line, which WithoutHiddenCauses relies on to match
    // paths.
    out += "\n" + graphql::PathString(err->path) + ": " + err->message;
    if (auto code = exts::Code.Get(*err)) out += base::Sprintf(" [code %d]", static_cast<int>(*code));
  }
  if (r.Status) out += base::Sprintf("\nstatus %d: %s", static_cast<int>(r.Status->code), r.Status->message);
  return out;
}

namespace {

// `here` says whether `v`, if it is a list, gets sorted. Objects set it per key: with `keys`
// {"a"}, {"a":[2,1],"b":[2,1]} becomes {"a":[1,2],"b":[2,1]}. The input is not changed; objects
// and lists are rebuilt.
base::Value sortLists(const base::Value& v, const std::set<std::string>* keys, bool here) {
  if (v.is_object()) {
    auto o = std::make_shared<base::Object>();
    for (const auto& [k, e] : *v.object()) o->Set(k, sortLists(e, keys, keys == nullptr || keys->contains(k)));
    return base::Value(o);
  }
  if (!v.is_list()) return v;
  std::vector<std::pair<std::string, base::Value>> items;
  for (const base::Value& e : *v.list()) {
    // Elements are sorted inside before their own text is taken, so [[2,1],[1,3]] compares "[1,2]"
    // with "[1,3]". With `keys`, a list directly inside a list is not sorted, as it stands under
    // no key of its own.
    base::Value sorted = sortLists(e, keys, keys == nullptr);
    items.emplace_back(CanonicalJSON(sorted), sorted);
  }
  // A list that keeps its order is still rebuilt, because its elements may hold lists that were
  // sorted.
  if (!here) {
    auto l = std::make_shared<base::List>();
    for (auto& [_, e] : items) l->push_back(std::move(e));
    return base::Value(l);
  }
  // The order is that of the text, not the number: 10 comes before 9. That is enough here, since
  // equal sets of elements end up in the same order on both sides.
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  auto l = std::make_shared<base::List>();
  for (auto& [_, e] : items) l->push_back(std::move(e));
  return base::Value(l);
}

}  // namespace

base::Value SortLists(const base::Value& v, const std::set<std::string>* keys) {
  return sortLists(v, keys, keys == nullptr);
}

std::string Compared(result::Result r, bool unordered, int digits, const std::set<std::string>* keys) {
  // `r` is the function's own copy, so the caller's result keeps its order. Without `unordered`,
  // `keys` has no effect.
  if (unordered && r.Data != nullptr) r.Data = SortLists(base::Value(r.Data), keys).object();
  return Canonical(r, digits);
}
std::string WithoutHiddenCauses(std::string text, const std::string& pg_text) {
  if (pg_text.find(": SQL execution failed") == std::string::npos) return text;
  // Each error line of the memory side that PostgreSQL answers with the
  // hidden cause at the same path keeps only its path.
  std::istringstream lines(text);
  std::string out, line;
  bool first = true;
  // The first line is the data and is copied as it is, since a string in it may contain ": ". In
  // later lines the path ends at the first ": ". The search in `pg_text` starts with a newline, so
  // a path matches only from the start of a line. For example, "p: duplicate [code 6]" becomes "p:
  // SQL execution failed [code 6]" when PostgreSQL has that failure at p.
  while (std::getline(lines, line)) {
    if (!first) {
      size_t colon = line.find(": ");
      if (colon != std::string::npos &&
          pg_text.find("\n" + line.substr(0, colon) + ": SQL execution failed") != std::string::npos) {
        // The code stays: the hidden cause must carry the same one.
        size_t code = line.rfind(" [code ");
        line = line.substr(0, colon) + ": SQL execution failed" + (code == std::string::npos ? "" : line.substr(code));
      }
      out += "\n";
    }
    first = false;
    out += line;
  }
  return out;
}

std::string Details(const result::Result& r) {
  std::string out;
  for (const graphql::GQLErrorPtr& err : r.Errors) {
    // Errors without details add nothing, so the text is empty when none has any.
    if (auto d = exts::DebugDetails.Get(*err)) out += "\n  details: " + *d;
  }
  return out;
}

}  // namespace tessaro::enginestest
