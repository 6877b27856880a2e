/*
 * Translates between PostgreSQL's spellings and the model's records: serial and integer names,
 * one-letter catalogue codes, operator names and index storage options. Unknown input is handled
 * differently by each: the reference option and storage parsers return an error, ParseBoolSetting
 * returns nothing, and the serial conversions fall back to integer or leave the record alone.
 * newIndexStorage relies on ParseBoolSetting for its boolean.
 */
#include "sql/postgres/types.h"

#include "absl/strings/ascii.h"
#include "lib/base/strings.h"

namespace tessaro::postgres {

sqlschema::IntegerType* SerialType::IntegerType() const {
  std::string t = "integer";
  if (T == "smallserial" || T == "serial2") {
    t = "smallint";
  } else if (T == "bigserial" || T == "serial8") {
    t = "bigint";
  }
  return sqlschema::ArenaOf(this).New<sqlschema::IntegerType>(t);
}

// Writes the long names only, so a round trip through IntegerType normalises aliases: "serial2"
// gives "smallint", which comes back as "smallserial".
SerialType* SerialType::SetType(const sqlschema::IntegerType* t) {
  const std::string& n = t->T;
  if (n == "int" || n == "int4" || n == "integer") {
    T = "serial";
  } else if (n == "int2" || n == "smallint") {
    T = "smallserial";
  } else if (n == "int8" || n == "bigint") {
    T = "bigserial";
  }
  return this;
}

bool Constraint::IsUnique() const { return absl::AsciiStrToLower(base::AsAbsl(T)) == "u"; }
bool Constraint::IsExclude() const { return absl::AsciiStrToLower(base::AsAbsl(T)) == "x"; }

base::Error ReferenceOption::ScanValue(std::optional<std::string_view> v) {
  // NULL becomes the empty string, which matches no code and so ends in the error below. On that
  // path V keeps its earlier value.
  std::string read(v.value_or(""));
  std::string code = absl::AsciiStrToLower(read);
  if (code == "a") {
    V = "NO ACTION";
  } else if (code == "c") {
    V = "CASCADE";
  } else if (code == "d") {
    V = "SET DEFAULT";
  } else if (code == "n") {
    V = "SET NULL";
  } else if (code == "r") {
    V = "RESTRICT";
  } else {
    return base::Errorf("unknown reference option: %q", read);
  }
  return {};
}

Operator* NewOperator(Arena& arena, std::string_view bound_schema, std::string_view op) {
  std::vector<std::string_view> pieces = base::SplitSkipEmpty(op, '.');
  std::string name(op);
  // With "public" bound, "public.&&" becomes "&&"; with "app" bound it stays whole, since the
  // operator lives elsewhere. A "pg_catalog" qualifier is dropped in both cases. The dot is a
  // reliable separator because PostgreSQL operator names cannot contain one.
  if (pieces.size() == 2 && (bound_schema.empty() || pieces[0] == "pg_catalog" || pieces[0] == bound_schema)) {
    name = std::string(pieces[1]);
  }
  return arena.New<Operator>(name);
}

std::optional<bool> ParseBoolSetting(std::string_view v) {
  std::string s = absl::AsciiStrToLower(base::AsAbsl(v));
  if (s.empty()) return std::nullopt;
  // substr stops at the end of the word, so input longer than the word never matches: "trues" is
  // compared with "true" and fails.
  auto prefix_of = [&](std::string_view word) { return word.substr(0, s.size()) == s; };
  switch (s[0]) {
    case 't':
      if (prefix_of("true")) return true;
      break;
    case 'f':
      if (prefix_of("false")) return false;
      break;
    case 'y':
      if (prefix_of("yes")) return true;
      break;
    case 'n':
      if (prefix_of("no")) return false;
      break;
    case 'o':
      // "o" alone could be either word.
      if (s == "on") return true;
      // Two letters are enough to tell the words apart, so "of" already reads as false.
      if (s.size() >= 2 && prefix_of("off")) return false;
      break;
    case '1':
      if (s == "1") return true;
      break;
    case '0':
      if (s == "0") return false;
      break;
  }
  return std::nullopt;
}

base::Result<IndexStorageParams> newIndexStorage(std::string_view text) {
  size_t b = text.find_first_not_of("{}");
  size_t e = text.find_last_not_of("{}");
  // Text made up only of braces, or empty, leaves b at npos, and substr would throw on that
  // position.
  std::string_view body = b == std::string_view::npos ? std::string_view() : text.substr(b, e - b + 1);
  IndexStorageParams params;
  // "{autosummarize=on,pages_per_range=32}" yields true and 32. Unknown keys are ignored but must
  // still have the key=value shape, and a repeated key keeps its last value.
  for (std::string_view piece : base::Split(body, ",")) {
    std::vector<std::string_view> kv = base::Split(piece, "=");
    if (kv.size() != 2) return base::Errorf("invalid index storage parameter: %s", piece);
    if (kv[0] == "autosummarize") {
      std::optional<bool> v = ParseBoolSetting(kv[1]);
      if (!v) return base::Errorf("failed parsing autosummarize %q: %w", kv[1], base::New("invalid syntax"));
      params.AutoSummarize = *v;
    } else if (kv[0] == "pages_per_range") {
      int64_t n = 0;
      if (!base::ParseInt64(kv[1], &n)) {
        return base::Errorf("failed parsing pages_per_range %q: %w", kv[1], base::New("invalid syntax"));
      }
      params.PagesPerRange = n;
    }
  }
  return params;
}

}  // namespace tessaro::postgres
