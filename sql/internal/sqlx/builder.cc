/*
 * Appends SQL text to one buffer whose last character tells the next operation how to join on.
 * Phrase and Ident leave a trailing space, which Close, Comma and NL overwrite with their own
 * character. The methods for tables, views, functions and other named objects pass through
 * MayQualify, which picks the schema prefix. Order of calls matters, since each step looks only at
 * the end of what is already written.
 */
#include "sql/internal/sqlx/builder.h"

#include "lib/base/exit.h"
#include "lib/base/strings.h"

namespace tessaro::sqlx {

Builder Builder::Postgres(std::optional<std::string> schema, std::string indent) {
  Builder b;
  b.Schema = std::move(schema);
  b.Indent = std::move(indent);
  return b;
}

Builder& Builder::WriteString(std::string_view s) {
  buf_.append(s);
  return *this;
}

Builder& Builder::WriteByte(char c) {
  buf_ += c;
  return *this;
}

void Builder::Phrase(std::string_view p) {
  if (p.empty()) return;
  // No separator goes after an opening parenthesis, so Wrap gives "(x" and not "( x". Text from
  // WriteString may lack a trailing space, and then one is inserted here.
  if (!buf_.empty() && buf_.back() != ' ' && buf_.back() != '(') buf_ += ' ';
  buf_.append(p);
  if (p.back() != ' ') buf_ += ' ';
}

Builder& Builder::Int64(int64_t v) { return P(std::to_string(v)); }

Builder& Builder::Ident(std::string_view name) {
  if (name.empty()) return *this;
  buf_ += QuoteOpening;
  for (char c : name) {
    // Only the closing quote is doubled: with double quotes on both sides, a"b is written as
    // "a""b".
    if (c == QuoteClosing) buf_ += c;
    buf_ += c;
  }
  buf_ += QuoteClosing;
  buf_ += ' ';
  return *this;
}

Builder& Builder::Close(char c) {
  // Exactly one trailing space is replaced. That is how "users" followed by a space becomes
  // "users". before the next name part.
  if (!buf_.empty() && buf_.back() == ' ') {
    buf_.back() = c;
  } else {
    buf_ += c;
  }
  return *this;
}

void Builder::MayQualify(const sqlschema::Schema* s, std::string_view name,
                         std::initializer_list<std::string_view> more) {
  // A present override wins even when it is empty, in which case the object's own schema is
  // ignored too. Only an absent override lets `s` decide.
  if (Schema.has_value()) {
    if (!Schema->empty()) Ident(*Schema).Close('.');
  } else if (s != nullptr && !s->Name.empty()) {
    Ident(s->Name).Close('.');
  }
  Ident(name);
  for (std::string_view n : more) Close('.').Ident(n);
}

Builder& Builder::Table(const sqlschema::Table* t) {
  MayQualify(t->Schema, t->Name, {});
  return *this;
}

Builder& Builder::View(const sqlschema::View* v) {
  MayQualify(v->Schema, v->Name, {});
  return *this;
}

Builder& Builder::Func(const sqlschema::Func* f) {
  MayQualify(f->Schema, f->Name, {});
  return *this;
}

Builder& Builder::Proc(const sqlschema::Proc* p) {
  MayQualify(p->Schema, p->Name, {});
  return *this;
}

Builder& Builder::SchemaResource(const sqlschema::Schema* s, std::string_view name) {
  MayQualify(s, name, {});
  return *this;
}

Builder& Builder::TableColumn(const sqlschema::Table* t, const sqlschema::Column* c) {
  MayQualify(t->Schema, t->Name, {c->Name});
  return *this;
}

Builder& Builder::TableResource(const sqlschema::Table* t, const sqlschema::Record* resource) {
  if (auto* c = dynamic_cast<const sqlschema::Column*>(resource)) {
    MayQualify(t->Schema, t->Name, {c->Name});
  } else if (auto* i = dynamic_cast<const sqlschema::Index*>(resource)) {
    MayQualify(t->Schema, t->Name, {i->Name});
  } else {
    base::BrokenInvariant("unexpected table resource: %T", resource);
  }
  return *this;
}

namespace {
void WriteCall(Builder& b, const std::vector<std::string>& args) {
  b.Wrap([&](Builder& b) { b.MapComma(args, [](const std::string& a, Builder& b) { b.WriteString(a); }); });
}
}  // namespace

Builder& Builder::FuncCall(const sqlschema::Func* f, const std::vector<std::string>& args) {
  Func(f);
  // Dropping the space joins the parenthesis to the name, as in "public"."fn"(1, 'x'). A plain
  // Wrap after Table keeps it.
  if (!buf_.empty() && buf_.back() == ' ') buf_.pop_back();
  WriteCall(*this, args);
  return *this;
}

Builder& Builder::ProcCall(const sqlschema::Proc* p, const std::vector<std::string>& args) {
  Proc(p);
  if (!buf_.empty() && buf_.back() == ' ') buf_.pop_back();
  WriteCall(*this, args);
  return *this;
}

Builder& Builder::IndentIn() {
  // The level takes effect at the next NL, so each IndentIn needs its IndentOut before the line
  // that should sit further left.
  ++level_;
  return *this;
}

Builder& Builder::IndentOut() {
  --level_;
  return *this;
}

Builder& Builder::NL() {
  // With no indent unit this does nothing and the trailing space stays as separator, so the same
  // calls produce both the one-line and the indented form.
  if (Indent.empty()) return *this;
  Close('\n');
  for (int i = 0; i < level_; ++i) buf_ += Indent;
  return *this;
}

Builder& Builder::Comma() {
  if (buf_.empty()) return *this;
  if (buf_.back() == ' ') {
    // "a " becomes "a, ", which keeps the space that the next token expects.
    buf_.back() = ',';
    buf_ += ' ';
  } else {
    buf_ += ", ";
  }
  return *this;
}

Builder Builder::Clone() const {
  // Schema, Indent and the level keep their defaults in the copy; a new field is left out of
  // clones unless it is copied here.
  Builder b;
  b.buf_ = buf_;
  b.QuoteOpening = QuoteOpening;
  b.QuoteClosing = QuoteClosing;
  return b;
}

// The buffer itself is untouched, so writing can go on after the text has been read.
std::string Builder::String() const { return std::string(base::TrimSpace(buf_)); }

}  // namespace tessaro::sqlx
