/*
 * Pins queries to one connection, drains row sets into strings, swaps placeholder foreign-key
 * parents for real tables, and judges SQL expression text by scanning characters, not by parsing
 * it. The text functions build on one another: MayWrap asks ExprLastIndex whether an outer pair of
 * parentheses spans the whole text, and IsLiteralNumber checks syntax before strtod checks range.
 * LinkSchemaTables edits the schemas in place and has to run after their foreign keys are
 * attached, since it only rewrites keys it finds on tables.
 */
#include "sql/internal/sqlx/sqlx.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "lib/base/exit.h"
#include "lib/base/strings.h"

namespace tessaro::sqlx {

namespace {

// Wraps a transaction or connection that the caller keeps: closing it does
// nothing.
class NopCloser final : public ExecQueryCloser {
 public:
  // Borrows the querier without owning it, so the querier must outlive this wrapper.
  explicit NopCloser(sqlschema::ExecQuerier* q) : q_(q) {}
  base::Result<sqlschema::ExecResult> ExecContext(const sqlschema::Context& ctx, std::string_view query,
                                                  const sqlschema::Args& args) override {
    return q_->ExecContext(ctx, query, args);
  }
  base::Result<std::unique_ptr<sqlschema::Rows>> QueryContext(const sqlschema::Context& ctx, std::string_view query,
                                                              const sqlschema::Args& args) override {
    return q_->QueryContext(ctx, query, args);
  }
  base::Error Close() override { return {}; }

 private:
  sqlschema::ExecQuerier* q_;
};

// Has no fields, so one instance can serve all callers. A query reports ErrNoRows as its error,
// which leaves the caller no row set to close.
class NoRowsQuerier final : public sqlschema::ExecQuerier, public sqlschema::ReadOnlyQuerier {
 public:
  base::Result<sqlschema::ExecResult> ExecContext(const sqlschema::Context&, std::string_view,
                                                  const sqlschema::Args&) override {
    return base::New("cannot execute statements without a database connection. use Open to create a new Driver");
  }
  base::Result<std::unique_ptr<sqlschema::Rows>> QueryContext(const sqlschema::Context&, std::string_view,
                                                              const sqlschema::Args&) override {
    return sqlschema::ErrNoRows();
  }
  base::Result<std::unique_ptr<sqlschema::Rows>> QueryReadOnlyContext(const sqlschema::Context&, std::string_view,
                                                                      const sqlschema::Args&) override {
    return sqlschema::ErrNoRows();
  }
};

std::string QuerierTypeName(const sqlschema::ExecQuerier* q) {
  // typeid on a dereferenced null pointer throws, and SingleConn does get here with null, because
  // its casts of a null querier all yield null.
  if (q == nullptr) return "<nil>";
  return base::internal::DemangledName(typeid(*q).name());
}

}  // namespace

base::Result<std::unique_ptr<ExecQueryCloser>> SingleConn(const sqlschema::Context& ctx, sqlschema::ExecQuerier* q) {
  // The pool supplies a connection of its own to close, while the branch below hands back q itself
  // behind a Close that does nothing.
  if (auto* pool = dynamic_cast<sqlschema::ConnPool*>(q)) return pool->Conn(ctx);
  if (dynamic_cast<sqlschema::TxQuerier*>(q) != nullptr || dynamic_cast<sqlschema::SingleConnection*>(q) != nullptr) {
    return std::unique_ptr<ExecQueryCloser>(std::make_unique<NopCloser>(q));
  }
  return base::Errorf("cannot obtain a single connection from %s", QuerierTypeName(q));
}

base::Result<std::vector<std::string>> ScanStrings(sqlschema::Rows& rows) {
  std::vector<std::string> out;
  while (rows.Next()) {
    std::string s;
    if (base::Error err = rows.Scan(&s)) {
      // Strings read so far are dropped: the caller gets the full list or an error.
      rows.Close();
      return err;
    }
    out.push_back(std::move(s));
  }
  // Next returns false both at the end and after a failure; Err tells the two apart and is read
  // before the rows are closed.
  base::Error err = rows.Err();
  rows.Close();
  if (err) return err;
  return out;
}

sqlschema::ExecQuerier* NoRows() {
  // Built on the first call and shared from then on; callers must not delete it.
  static NoRowsQuerier q;
  return &q;
}

base::Error FKTableNotFound(std::string_view table) { return base::Errorf("table %q was not found in schema", table); }
base::Error FKColumnNotFound(std::string_view column, std::string_view symbol) {
  return base::Errorf("column %q was not found for fk %q", column, symbol);
}
base::Error FKRefColumnNotFound(std::string_view column, std::string_view symbol) {
  return base::Errorf("referenced column %q was not found for fk %q", column, symbol);
}

void LinkSchemaTables(const std::vector<sqlschema::Schema*>& schemas) {
  // Keyed by schema and table name together, so same-named tables of two schemas stay apart.
  // emplace keeps the first table if a pair repeats.
  std::map<std::pair<std::string, std::string>, sqlschema::Table*> byname;
  for (sqlschema::Schema* s : schemas) {
    for (sqlschema::Table* t : s->Tables) {
      t->Schema = s;
      byname.emplace(std::make_pair(s->Name, t->Name), t);
    }
  }
  // A separate pass, because a key may refer to a table in a schema that comes later in the list.
  for (sqlschema::Schema* s : schemas) {
    for (sqlschema::Table* t : s->Tables) {
      for (sqlschema::ForeignKey* fk : t->ForeignKeys) {
        if (fk->RefTable == nullptr || fk->RefTable->Schema == nullptr) continue;
        auto it = byname.find({fk->RefTable->Schema->Name, fk->RefTable->Name});
        if (it == byname.end()) continue;
        fk->RefTable = it->second;
        // Overwriting each slot through the reference keeps the parent columns in their order. A
        // column the real table lacks keeps its placeholder.
        for (sqlschema::Column*& rc : fk->RefColumns) {
          if (sqlschema::Column* c = it->second->Column(rc->Name)) rc = c;
        }
      }
    }
  }
}

bool IsQuoted(std::string_view s, std::string_view quotes) {
  if (s.size() < 2) return false;
  for (char q : quotes) {
    if (s.front() != q || s.back() != q) continue;
    bool lone = false;
    // Up to the third-from-last character.
    for (size_t i = 1; i + 2 < s.size() && !lone; ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == q) {
        // The loop bound keeps i + 1 inside the text. In 'it''s' the quote at 3 is followed by one
        // at 4 and both are skipped; in 'a'b' the quote at 2 is followed by b, so the string ends
        // early.
        if (s[i + 1] == q) {
          ++i;
        } else {
          lone = true;
        }
      }
    }
    if (!lone) return true;
  }
  return false;
}

namespace {

bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Decimal float syntax: digits with an optional fraction, an optional exponent.
bool DecimalSyntax(std::string_view s) {
  size_t i = 0, digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  }
  // Digits on both sides of the point count together: "5." and ".5" pass, "." alone fails.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

}  // namespace

bool IsLiteralNumber(std::string_view s) {
  // Tested before any sign is removed, so "-0x1F" goes on to the decimal check and is refused at
  // the x.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    std::string_view hex = s.substr(2);
    if (hex.empty()) return false;
    for (char c : hex) {
      if (!IsHexDigit(c)) return false;
    }
    // Leading zeros aside, at most 16 digits fit in 64 bits.
    size_t first = hex.find_first_not_of('0');
    // Sixteen zeros and a 1 leave 17 - 16 = 1 digit and pass; a 1 and sixteen zeros leave 17 and
    // fail.
    return first == std::string_view::npos || hex.size() - first <= 16;
  }
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  for (std::string_view word : {"inf", "infinity", "nan"}) {
    if (base::EqualFold(body, word)) return true;
  }
  if (!DecimalSyntax(body)) return false;
  // strtod needs a terminated string, which a view does not promise.
  std::string text(s);
  errno = 0;
  double v = std::strtod(text.c_str(), nullptr);
  // "1e400" has valid syntax but overflows to infinity, so it is refused here.
  return std::isfinite(v);
}

std::pair<std::string, bool> DefaultValue(const sqlschema::Column* c) {
  sqlschema::Expr* x = sqlschema::UnderlyingExpr(c->Default);
  // The flag separates a missing default from one whose text is empty.
  if (x == nullptr) return {"", false};
  if (auto* raw = dynamic_cast<sqlschema::RawExpr*>(x)) return {raw->X, true};
  if (auto* lit = dynamic_cast<sqlschema::Literal*>(x)) return {lit->V, true};
  base::BrokenInvariant("unexpected default value type: %T", x);
}

int ExprLastIndex(std::string_view expr) {
  int open = 0, close = 0;
  const int n = static_cast<int>(expr.size());
  for (int i = 0; i < n; ++i) {
    char c = expr[i];
    if (c == '(') {
      ++open;
    } else if (c == ')') {
      ++close;
    } else if (c == '\'' || c == '"' || c == '`') {
      // Jumps to the closing quote so that commas and parentheses inside it do not count. A
      // backslash advances j by two, possibly past n, hence the >= test for an unclosed quote.
      int j = i + 1;
      while (j < n && expr[j] != c) j += expr[j] == '\\' ? 2 : 1;
      if (j >= n) return -1;
      i = j;
    }
    if (close > open) return -1;
    // In "f(a, b), c" the comma at 3 is passed over while one parenthesis is open; at 6 the counts
    // are equal and a comma follows, so the result is 6.
    if (open == close && (i == n - 1 || expr[i + 1] == ',')) return i;
  }
  return -1;
}

std::string MayWrap(std::string_view expr) {
  size_t n = expr.size();
  if (n >= 2 && expr.front() == '(' && expr.back() == ')') {
    std::string_view inner = expr.substr(1, n - 2);
    // For "(a) AND (b)" the inner text closes a parenthesis it never opened, giving -1, so the
    // whole is wrapped. For "()" the inner text is empty and both sides are -1, so it stays as is;
    // the cast to int makes that comparison work.
    if (ExprLastIndex(inner) == static_cast<int>(inner.size()) - 1) return std::string(expr);
  }
  return "(" + std::string(expr) + ")";
}

}  // namespace tessaro::sqlx
