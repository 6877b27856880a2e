#pragma once

// The statement builder with which every DDL statement is written, word by word.
//
// Convention: each written token ends with a single space; the next operation
// keeps it as the separator or rewrites it (into ".", ",", ")", "(", a quote or
// a line break). String() drops the trailing space. Identifiers always go
// through Ident, which quotes them and doubles the closing quote inside, so no
// name can end the identifier early.
//
//   Builder b = Builder::Postgres();
//   b.P("CREATE TABLE").Table(t).Wrap([&](Builder& b) { b.P("x int"); });
//   b.String()  // CREATE TABLE "public"."t" (x int)

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "sql/schema/schema.h"

namespace tessaro::sqlx {

class Builder {
 public:
  Builder() = default;
  // Double quotes on both sides, the given schema qualifier override and indent.
  static Builder Postgres(std::optional<std::string> schema = std::nullopt, std::string indent = "");

  char QuoteOpening = '"';
  char QuoteClosing = '"';
  // Absent: objects are qualified by their own schemas. Empty: nothing is
  // qualified. Otherwise: every qualified name uses this schema.
  std::optional<std::string> Schema;
  // One indentation unit; empty means no line breaks at all.
  std::string Indent;

  // Raw text, written as is.
  Builder& WriteString(std::string_view s);
  Builder& WriteByte(char c);

  // Phrases separated by single spaces; empty phrases are skipped.
  template <class... S>
  Builder& P(const S&... phrases) {
    (Phrase(std::string_view(phrases)), ...);
    return *this;
  }
  Builder& Int64(int64_t v);
  // The quoted identifier; nothing for an empty name.
  Builder& Ident(std::string_view name);

  Builder& Table(const sqlschema::Table* t);
  Builder& View(const sqlschema::View* v);
  Builder& Func(const sqlschema::Func* f);
  Builder& Proc(const sqlschema::Proc* p);
  Builder& SchemaResource(const sqlschema::Schema* s, std::string_view name);
  Builder& TableColumn(const sqlschema::Table* t, const sqlschema::Column* c);
  // The resource must be a column or an index.
  Builder& TableResource(const sqlschema::Table* t, const sqlschema::Record* resource);
  Builder& FuncCall(const sqlschema::Func* f, const std::vector<std::string>& args);
  Builder& ProcCall(const sqlschema::Proc* p, const std::vector<std::string>& args);

  Builder& IndentIn();
  Builder& IndentOut();
  Builder& NL();
  Builder& Comma();

  // The writer runs once per item, with Comma (and NL for the Indent forms)
  // before every item but the first.
  template <class List, class F>
  Builder& MapComma(const List& list, F write) {
    return MapItems(list, false, write);
  }
  template <class List, class F>
  Builder& MapIndent(const List& list, F write) {
    return MapItems(list, true, write);
  }
  // As above with a writer that may fail; the first error stops the walk (the
  // text written so far stays) and is returned.
  template <class List, class F>
  base::Error MapCommaErr(const List& list, F write) {
    return MapItemsErr(list, false, write);
  }
  template <class List, class F>
  base::Error MapIndentErr(const List& list, F write) {
    return MapItemsErr(list, true, write);
  }

  // "(", the writer, ")".
  template <class F>
  Builder& Wrap(F write) {
    buf_ += '(';
    write(*this);
    return Close(')');
  }
  // Closes the parenthesis even when the writer fails.
  template <class F>
  base::Error WrapErr(F write) {
    buf_ += '(';
    base::Error err = write(*this);
    Close(')');
    return err;
  }
  // Wrap with the content one level deeper and the closing parenthesis on a
  // line of its own when indentation is on.
  template <class F>
  Builder& WrapIndent(F write) {
    return Wrap([&](Builder& b) {
      b.IndentIn();
      write(b);
      b.IndentOut();
      b.NL();
    });
  }
  // The text, a single quote, the writer, a single quote.
  template <class F>
  Builder& Quote(std::string_view text, F write) {
    buf_.append(text);
    buf_ += '\'';
    write(*this);
    return Close('\'');
  }

  // Same text and quotes; no qualifier override, no indentation.
  Builder Clone() const;
  // The text without surrounding white space.
  std::string String() const;

 private:
  void Phrase(std::string_view p);
  // Rewrites a trailing space into `c`, or appends `c`.
  Builder& Close(char c);
  void MayQualify(const sqlschema::Schema* s, std::string_view name, std::initializer_list<std::string_view> more);

  template <class List, class F>
  Builder& MapItems(const List& list, bool indent, F& write) {
    size_t i = 0;
    for (const auto& item : list) {
      if (i > 0) Comma();
      if (indent) NL();
      write(item, *this);
      ++i;
    }
    return *this;
  }
  template <class List, class F>
  base::Error MapItemsErr(const List& list, bool indent, F& write) {
    size_t i = 0;
    for (const auto& item : list) {
      if (i > 0) Comma();
      if (indent) NL();
      base::Error err = write(item, *this);
      if (err) return err;
      ++i;
    }
    return {};
  }

  std::string buf_;
  int level_ = 0;
};

}  // namespace tessaro::sqlx
