/*
 * Compares the attributes, checks and SQL bodies of two descriptions and turns differences into
 * change records, with no state kept between calls. CommentDiff decodes both texts through Unquote
 * before comparing them, while CommentChange looks at the stored bytes. CheckDiff walks both
 * tables and relies on SimilarCheck to find a partner for each check. BodyDefChanged tries the
 * trimmed texts first and falls back to NormalizeBody.
 */
#include "sql/internal/sqlx/attrs.h"

#include "lib/base/quote.h"
#include "lib/base/strings.h"
#include "sql/internal/sqlx/sqlx.h"

namespace tessaro::sqlx {

using sqlschema::AttrList;
using sqlschema::Check;
using sqlschema::Comment;

sqlschema::ChangeKind CommentChange(const AttrList& from, const AttrList& to) {
  const Comment* f = Find<Comment>(from);
  const Comment* t = Find<Comment>(to);
  if ((f == nullptr) != (t == nullptr)) return sqlschema::ChangeComment;
  if (f != nullptr && f->Text != t->Text) return sqlschema::ChangeComment;
  return sqlschema::NoChange;
}

sqlschema::ChangePtr CommentDiff(const AttrList& from, const AttrList& to) {
  Comment* f = Find<Comment>(from);
  Comment* t = Find<Comment>(to);
  if (f == nullptr && t == nullptr) return nullptr;
  if (f == nullptr) {
    // Going from no comment to an empty one has no visible effect, so it yields no change.
    if (t->Text.empty()) return nullptr;
    return std::make_shared<sqlschema::AddAttr>(t);
  }
  if (t == nullptr) {
    // The empty comment is created in the change's own arena, so it lives as long as the change
    // that points to it.
    auto c = std::make_shared<sqlschema::ModifyAttr>(f, nullptr);
    c->To = c->Owned().New<Comment>("");
    return c;
  }
  auto fu = Unquote(f->Text);
  auto tu = Unquote(t->Text);
  if (!fu.ok() || !tu.ok() || *fu == *tu) return nullptr;
  return std::make_shared<sqlschema::ModifyAttr>(f, t);
}

namespace {

std::vector<Check*> ChecksOf(const sqlschema::Table* t) {
  std::vector<Check*> out;
  for (sqlschema::Attr* a : t->Attrs) {
    if (auto* c = dynamic_cast<Check*>(a)) out.push_back(c);
  }
  return out;
}

// The check of `attrs` paired with `c`: by name when one has it, else by
// expression (as written or once wrapped); the last match of each kind counts.
Check* SimilarCheck(const AttrList& attrs, const Check* c) {
  Check* by_name = nullptr;
  Check* by_expr = nullptr;
  for (sqlschema::Attr* a : attrs) {
    // Once both candidates are set the walk ends, so a later match can replace one candidate only
    // while the other is still missing.
    if (by_name != nullptr && by_expr != nullptr) break;
    auto* other = dynamic_cast<Check*>(a);
    if (other == nullptr) continue;
    // The name test excludes unnamed checks; otherwise two checks with empty names would pair
    // whatever their expressions.
    if (!other->Name.empty() && other->Name == c->Name) by_name = other;
    if (other->Expr == c->Expr || MayWrap(other->Expr) == MayWrap(c->Expr)) by_expr = other;
  }
  return by_name != nullptr ? by_name : by_expr;
}

}  // namespace

sqlschema::Changes CheckDiff(const sqlschema::Table* from, const sqlschema::Table* to, const CheckEqual& equal) {
  sqlschema::Changes changes;
  for (Check* f : ChecksOf(from)) {
    Check* t = SimilarCheck(to->Attrs, f);
    if (t == nullptr) {
      changes.push_back(std::make_shared<sqlschema::DropCheck>(f));
    } else if (equal && !equal(f, t)) {
      changes.push_back(std::make_shared<sqlschema::ModifyCheck>(f, t));
    }
  }
  // Pairs were dealt with in the first pass, so this one reports only checks without a partner in
  // `from`. Additions therefore follow all drops and modifications.
  for (Check* t : ChecksOf(to)) {
    if (SimilarCheck(from->Attrs, t) == nullptr) changes.push_back(std::make_shared<sqlschema::AddCheck>(t));
  }
  return changes;
}

base::Result<std::string> Unquote(std::string_view s) {
  if (IsQuoted(s, "\"")) {
    std::string out;
    if (!base::Unquote(s, &out)) return base::New("invalid syntax");
    return out;
  }
  // The outer quotes are cut before the inner pairs are undone: 'it''s' becomes it''s, then it's.
  if (IsQuoted(s, "'")) return base::ReplaceAll(s.substr(1, s.size() - 2), "''", "'");
  return std::string(s);
}

namespace {

constexpr std::string_view kLayout = " \r\n\t;";

std::string_view TrimLayout(std::string_view s) {
  size_t b = s.find_first_not_of(kLayout);
  // Text made only of layout characters has to stop here, because substr throws when its start is
  // npos.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kLayout);
  return s.substr(b, e - b + 1);
}

std::string NormalizeBody(std::string_view s) {
  std::string out;
  bool first = true;
  for (std::string_view line : base::Split(s, "\n")) {
    std::string_view l = TrimLayout(line);
    // A line that trims to nothing adds no separator, so blank lines between statements leave no
    // double space. "SELECT a,\n\tb\r\nFROM t" becomes "SELECT a, b FROM t"; spacing inside a line
    // is kept.
    if (!first && !l.empty()) out += ' ';
    out.append(l);
    first = false;
  }
  return out;
}

}  // namespace

bool BodyDefChanged(std::string_view from, std::string_view to) {
  // Trimming the whole text settles differences at its outer ends. "\nSELECT 1" and "SELECT 1"
  // match here, whereas NormalizeBody would keep a leading space for the empty first line.
  if (from == to || TrimLayout(from) == TrimLayout(to)) return false;
  return NormalizeBody(from) != NormalizeBody(to);
}

std::string UnsupportedTypeError::Message() const { return base::Sprintf("unsupported type %T", Type); }

base::Error NewUnsupportedTypeError(const sqlschema::Type* t) {
  return base::Error(std::make_shared<UnsupportedTypeError>(t));
}

}  // namespace tessaro::sqlx
